#pragma once

// Which cells of a pair matrix a row walk visits, and the scratch it works in.
//
// Rows are windows of one series, columns windows of another (or of the same one). Cell
// (j, k) lies on diagonal k - j; the diagonal recurrences carry a cell's dot product to
// (j + 1, k + 1). A walk visits the rows [row_begin, row_end); row j holds the columns
//
//   [max(0, j + diag_lo), min(cols, j + diag_hi))
//
// so a self-join triangle is diag_lo = excl + 1 with no upper bound, an AB-join rectangle has
// neither bound, and a band of diagonals has both.
#include <cstdint>
#include <cstring>
#include <limits>

namespace walk {

struct geometry {
    std::uint64_t cols;
    std::int64_t diag_lo = std::numeric_limits<std::int64_t>::min();
    std::int64_t diag_hi = std::numeric_limits<std::int64_t>::max();
    /// Columns whose cells start their diagonals again, summed directly in every row like
    /// column 0's (seed_columns[k] == 1, else 0); null for none.
    const unsigned char* seed_columns = nullptr;
};

// The helpers here are `static`: the kernel units, each compiled for its own instruction set,
// include them, and a shared inline copy could be one compiled with another unit's set.

/// The self-join triangle of l windows: pairs (j, k) with k - j > excl.
static inline geometry triangle(std::uint64_t l, std::uint64_t excl) {
    return {l, static_cast<std::int64_t>(excl) + 1, std::numeric_limits<std::int64_t>::max()};
}

/// Number of rows of the self-join triangle: windows with a candidate to their right.
static inline std::uint64_t row_count(std::uint64_t l, std::uint64_t excl) {
    return excl + 1 < l ? l - 1 - excl : 0;
}

/// Window i's earlier partners in a self-join are the windows [0, earlier_end(i, excl)): those
/// more than excl before it.
static inline std::uint64_t earlier_end(std::uint64_t i, std::uint64_t excl) {
    return i > excl ? i - excl : 0;
}

/// Window i's later partners among l windows are [later_begin(i, excl, l), l): those more than
/// excl after it.
static inline std::uint64_t later_begin(std::uint64_t i, std::uint64_t excl, std::uint64_t l) {
    return i + excl + 1 < l ? i + excl + 1 : l;
}

/// Whether a series of n values holds a window of m values, 1 <= m <= n, in one unsigned
/// comparison: m = 0 wraps around and fails.
static inline bool window_fits(std::uint64_t m, std::uint64_t n) { return m - 1 < n; }

/// The AB-join rectangle with cols columns.
static inline geometry rectangle(std::uint64_t cols) { return {cols}; }

/// Columns per tile of the row walks: a tile's slices of the arrays a row reads stay in the
/// first-level cache. The results never depend on it.
inline constexpr std::uint64_t column_tile = 512;

/// Whether column k's cells are summed directly in every row instead of carried.
static inline bool starts_diagonals(const geometry& g, std::uint64_t k) {
    return k == 0 || (g.seed_columns != nullptr && g.seed_columns[k] != 0);
}

/// The end of the walk's tile that starts at column t0, before `hi`: at most `tile` columns,
/// and the next column that starts its diagonals begins a tile of its own.
static inline std::uint64_t tile_end(const geometry& g, std::uint64_t t0, std::uint64_t hi,
                                     std::uint64_t tile) {
    const std::uint64_t end = hi - t0 > tile ? t0 + tile : hi;
    if (g.seed_columns == nullptr || end - t0 < 2) return end;
    const void* const next = std::memchr(g.seed_columns + t0 + 1, 1, end - t0 - 1);
    return next == nullptr ? end
                           : static_cast<std::uint64_t>(static_cast<const unsigned char*>(next) -
                                                        g.seed_columns);
}

/// First column of row j.
static inline std::uint64_t first_column(const geometry& g, std::uint64_t j) {
    const auto sj = static_cast<std::int64_t>(j);
    if (g.diag_lo <= -sj) return 0;
    const auto k = static_cast<std::uint64_t>(sj + g.diag_lo);
    return k < g.cols ? k : g.cols;
}

/// One past the last column of row j (at most first_column when the row is empty).
static inline std::uint64_t end_column(const geometry& g, std::uint64_t j) {
    const auto sj = static_cast<std::int64_t>(j);
    if (g.diag_hi <= -sj) return 0;
    if (g.diag_hi >= static_cast<std::int64_t>(g.cols) - sj) return g.cols;
    return static_cast<std::uint64_t>(sj + g.diag_hi);
}

/// The scratch of one walk over rows [row_begin, row_end), carved from one caller-owned block:
/// the seeded first row (index i is column seed_col0 + i, one slot before the row's first
/// column), each row's carried value, two tile rows of tile + 1 entries, and, when the geometry
/// has seed columns, each row's cell in such a column.
struct walk_scratch {
    double* seed;
    std::uint64_t seed_col0;
    double* carried;
    double* tile_a;
    double* tile_b;
    double* column;
};

/// Doubles of scratch a walk needs.
static inline std::uint64_t walk_scratch_size(const geometry& g, std::uint64_t row_begin,
                                              std::uint64_t row_end, std::uint64_t tile) {
    if (row_begin >= row_end) return 0;
    const std::uint64_t lo = first_column(g, row_begin), hi = end_column(g, row_end - 1);
    const std::uint64_t seed = (hi > lo ? hi - lo : 0) + 1;
    const std::uint64_t rows = row_end - row_begin;
    return seed + rows + 2 * (tile + 1) + (g.seed_columns != nullptr ? rows : 0);
}

static inline walk_scratch walk_scratch_at(double* block, const geometry& g,
                                           std::uint64_t row_begin, std::uint64_t row_end,
                                           std::uint64_t tile) {
    const std::uint64_t lo = first_column(g, row_begin), hi = end_column(g, row_end - 1);
    walk_scratch s{};
    s.seed = block;
    s.seed_col0 = lo - 1;  // wraps to the largest value when lo is 0; differences still hold
    s.carried = s.seed + (hi > lo ? hi - lo : 0) + 1;
    s.tile_a = s.carried + (row_end - row_begin);
    s.tile_b = s.tile_a + tile + 1;
    s.column = g.seed_columns != nullptr ? s.tile_b + tile + 1 : nullptr;
    return s;
}

}  // namespace walk
