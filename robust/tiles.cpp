// Tiles of a join (see tiles.hpp).
//
// The tile's slices are numbered from their own first window (the pad's, when there is one):
// local row j - r0 and column k - c0, where r0 and c0 are the whole series' numbers of the two
// slices' window 0, so a diagonal k - j becomes k - j - (c0 - r0). The slices' terms equal the
// whole series' terms of the same windows, as a window's terms depend only on its own values
// (and, for missing values, on the last finite value before them, which the pad carries).
#include "robust/tiles.hpp"

#include <stdexcept>
#include <string>

#include "robust/terms.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"

namespace robust {

namespace {

/// Windows of m values in a slice, the pad's not counted.
std::uint64_t windows_of(const series_slice& s, std::uint64_t m) {
    return s.count >= s.pad + m ? s.count - s.pad - m + 1 : 0;
}

void require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("tile: ") + what);
}

void check_slice(const series_slice& s, std::uint64_t m) {
    require(s.pad <= 1 && (s.pad == 0 || s.first > 0),
            "a pad stands for one value before the slice");
    require(windows_of(s, m) > 0, "a slice holds no window");
}

/// Entries [begin, begin + count) of k, their indices moved by `shift` (none stays -1).
kept part(const kept& k, std::uint64_t begin, std::uint64_t count, std::uint64_t shift) {
    kept out;
    out.value.assign(k.value.begin() + begin, k.value.begin() + begin + count);
    if (k.indexed()) {
        out.index.assign(k.index.begin() + begin, k.index.begin() + begin + count);
        for (double& ix : out.index) {
            if (ix >= 0.0) ix += static_cast<double>(shift);
        }
    }
    return out;
}

/// The same for lists of k entries per window.
kept_lists part(const kept_lists& k, std::uint64_t begin, std::uint64_t count,
                std::uint64_t shift) {
    kept_lists out;
    out.k = k.k;
    out.value.assign(k.value.begin() + begin * k.k, k.value.begin() + (begin + count) * k.k);
    out.index.assign(k.index.begin() + begin * k.k, k.index.begin() + (begin + count) * k.k);
    for (double& ix : out.index) {
        if (ix >= 0.0) ix += static_cast<double>(shift);
    }
    return out;
}

}  // namespace

tile_sides walk_tile(const series_slice& rows, const series_slice* cols_in, std::uint64_t m,
                     bool normalize, bool indexed, bool two_sided, const tile_shape& shape,
                     base::stop_flag* stop, std::uint64_t k) {
    const series_slice& cols = cols_in != nullptr ? *cols_in : rows;
    require(m >= 1, "window size 0");
    check_slice(rows, m);
    check_slice(cols, m);
    const std::uint64_t row_begin = shape.row_begin, row_end = shape.row_end;
    const std::uint64_t G = seed_grid(m);
    require(row_begin < row_end, "no rows");
    require(row_begin % G == 0, "the rows start off the seeding grid");
    require(rows.first <= row_begin && row_end <= rows.first + windows_of(rows, m),
            "the row slice misses rows of the tile");
    const std::uint64_t cols_end = cols.first + windows_of(cols, m);
    require(cols_end <= shape.columns, "the column slice reaches past the last column");

    // Diagonals clamped to the ones a cell can lie on, so that the shift below stays in range.
    const auto columns = static_cast<std::int64_t>(shape.columns);
    const std::int64_t lowest = -static_cast<std::int64_t>(row_end);
    const std::int64_t diag_lo = shape.diag_lo > lowest ? shape.diag_lo : lowest;
    const std::int64_t diag_hi = shape.diag_hi < columns ? shape.diag_hi : columns;
    const walk::geometry whole{shape.columns, diag_lo, diag_hi};
    const std::uint64_t lo = walk::first_column(whole, row_begin);
    const std::uint64_t hi = walk::end_column(whole, row_end - 1);
    // Columns are monotone in the row, so [lo, hi) holds every cell. The first cell of a row
    // below the first is never the slice's first column unless that is column 0: the walk
    // seeds such a cell directly, as the whole join does for column 0 only.
    require(lo >= hi || (cols.first <= lo && hi <= cols_end),
            "the column slice misses columns of the tile");

    // Seed windows are known from the block of the seeding grid before a window's own on.
    require(rows.first <= seed_lookback(row_begin, G) &&
                (lo >= hi || cols.first <= seed_lookback(lo, G)),
            "a slice starts after the grid block before its first row or column");

    const std::uint64_t r0 = rows.first - rows.pad, c0 = cols.first - cols.pad;
    const series_terms row_terms =
        make_terms(rows.values, rows.count, m, normalize, stop, r0, rows.exponent);
    series_terms own_col_terms;
    if (cols_in != nullptr)
        own_col_terms = make_terms(cols.values, cols.count, m, normalize, stop, c0, cols.exponent);
    const series_terms& col_terms = cols_in != nullptr ? own_col_terms : row_terms;

    const std::int64_t shift = static_cast<std::int64_t>(c0) - static_cast<std::int64_t>(r0);
    const walk::geometry g{col_terms.l, diag_lo - shift, diag_hi - shift};

    // The slice's rows are counted from r0, but row_begin is on the grid of the join's rows, so
    // the blocks are the join's own.
    if (k > 1) {
        list_buffers col_lists(col_terms.l, k, normalize);
        list_buffers row_lists(two_sided ? row_terms.l : 0, k, normalize);
        walk_grid(row_terms, col_terms, g, row_begin - r0, row_end - r0, normalize,
                  targets_of(col_lists, two_sided ? &row_lists : nullptr), stop);
        if (stop != nullptr) stop->throw_if_stopped();
        tile_sides sides;
        sides.col_lists = part(col_lists.settled(normalize), cols.pad, windows_of(cols, m), r0);
        if (two_sided) {
            sides.row_lists =
                part(row_lists.settled(normalize), row_begin - r0, row_end - row_begin, c0);
        }
        return sides;
    }
    // Without indices, the pairs near zero are kept, and handed on as the indices.
    kept col_side(col_terms.l, normalize, indexed, !indexed);
    kept row_side(two_sided ? row_terms.l : 0, normalize, indexed, !indexed);
    fold_targets out{col_side.value.data(), indexed ? col_side.index.data() : nullptr, nullptr,
                     nullptr};
    if (!indexed) {
        out.near_value = col_side.near_value.data();
        out.near_index = col_side.near_index.data();
    }
    if (two_sided) {
        out.row_value = row_side.value.data();
        out.row_index = indexed ? row_side.index.data() : nullptr;
        if (!indexed) {
            out.near_row_value = row_side.near_value.data();
            out.near_row_index = row_side.near_index.data();
        }
    }
    walk_grid(row_terms, col_terms, g, row_begin - r0, row_end - r0, normalize, two_sided, out,
              stop);
    if (stop != nullptr) stop->throw_if_stopped();
    if (!indexed) {
        col_side.near_partners_as_index();
        row_side.near_partners_as_index();
    }

    tile_sides sides;
    sides.cols = part(col_side, cols.pad, windows_of(cols, m), r0);
    if (two_sided) sides.rows = part(row_side, row_begin - r0, row_end - row_begin, c0);
    return sides;
}

}  // namespace robust
