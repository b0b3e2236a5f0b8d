#pragma once

// The kernels of the profile engine, one set per instruction set, chosen once per process.
#include <cmath>
#include <cstdint>

#include "base/interrupt.hpp"
#include "walk/geometry.hpp"
#include "walk/isa.hpp"

namespace robust {

/// The windows of one side of a pair matrix, as the kernels read them (see terms.hpp).
struct side {
    const double* x;
    const double* mu_hi;
    const double* mu_lo;
    const double* scale;
    const double* df;
    const double* dg;
    const unsigned char* seed;  // seed windows: their cells are summed directly (seeds.hpp)
};

/// Window j of `a` and window k of `b`: the centred dot product summed directly, the products
/// of the two windows' centred values fused into one sum in order. Every walk (one dimension or
/// several) starts a diagonal from it, so a cell summed directly has the same bits on each.
inline double centred_dot(const side& a, std::uint64_t j, const side& b, std::uint64_t k,
                          std::uint64_t m) {
    const double a_hi = a.mu_hi[j], a_lo = a.mu_lo[j];
    const double b_hi = b.mu_hi[k], b_lo = b.mu_lo[k];
    double c = 0.0;
    for (std::uint64_t p = 0; p < m; ++p) {
        c = std::fma((a.x[j + p] - a_hi) - a_lo, (b.x[k + p] - b_hi) - b_lo, c);
    }
    return c;
}

/// Below this fraction of the terms it comes from (1 - r when z-normalized, the squared distance
/// over the sum of its parts when raw), a squared distance from a dot product has lost more than
/// the last few digits to cancellation: a few units in the last place of the terms are 1e-13 of
/// it at most above the line. The finish sums such a pair again directly from its windows.
constexpr double cancelling = 1e-3;

/// Where a walk keeps what it finds. Columns: each column's best value and, when `col_index`
/// is set, the row it came from. Rows (when `row_value` is set): each row's best value over its
/// columns and the column. The two may share one array when no index is kept.
///
/// Without indices, `near_value` and `near_index` (when set) keep for every column its best pair
/// among those that may lie within `cancelling` of zero, and the other window, the lowest index
/// among equals: what the finish needs to sum a near-zero distance again, found without paying
/// for an index on every pair. `near_row_value` and `near_row_index` do the same for the rows
/// when rows are kept (the same arrays as the columns' when both are one series' windows).
struct fold_targets {
    double* col_value;
    double* col_index;
    double* row_value;
    double* row_index;
    double* near_value = nullptr;
    double* near_index = nullptr;
    double* near_row_value = nullptr;
    double* near_row_index = nullptr;
};

/// One entry of a neighbour list: a pair's value and the other window's index.
struct list_entry {
    double value, index;
};

/// Lists of up to this many neighbours are kept sorted in their k places: the k-th value a pair
/// must beat is always the list's own, and an insertion moves a few entries of one or two cache
/// lines.
static constexpr std::uint64_t sorted_list_limit = 16;

/// Entries a neighbour list has room for: k when kept sorted; beyond sorted_list_limit, 2k in
/// no order, so that a pair that beats the k-th value costs one store and a selection of the k
/// best is paid once per k such pairs (a sorted list or a heap of many entries would touch many
/// cache lines for every pair).
static inline std::uint64_t list_room(std::uint64_t k) {
    return k <= sorted_list_limit ? k : 2 * k;
}

/// Where a walk gathers the k best pairs of every column and, when `row_list` is set, of every
/// row. Window i's list has room for `room` entries (list_room(k)) at list + room i, count[i] of
/// them used, sorted best first when room is k and in no order otherwise; a pair enters when
/// it beats kth[i] strictly, the list's k-th value once it holds k entries (see list_buffers).
struct list_targets {
    std::uint64_t k, room;
    list_entry* col_list;
    std::uint64_t* col_count;
    double* col_kth;
    list_entry* row_list;
    std::uint64_t* row_count;
    double* row_kth;
};

/// One walk over rows [row_begin, row_end) of the pair matrix g of `rows` against `cols`.
struct walk_args {
    side rows, cols;
    std::uint64_t m;
    walk::geometry g;
    std::uint64_t row_begin, row_end, tile;
    fold_targets out;
    double* scratch;  // walk::walk_scratch_size(g, row_begin, row_end, tile) doubles
    base::stop_flag* stop;
};

/// One new window's row in a stream (see stream.hpp): window j against the earlier windows in
/// columns [begin, end), both read from `windows`. Each pair's centred dot product goes to
/// c[k] for column k; on entry, unless `seed`, c[k] holds that of windows j - 1 and k - 1 (the
/// cell above-left on the same diagonal), and column 0, which has none, and the columns of seed
/// windows are summed directly. With `seed` every cell is summed directly. The pair's value is
/// folded into the column's right side (out.col_*) and into j's left side (out.row_*).
struct stream_row_args {
    side windows;
    std::uint64_t m;
    std::uint64_t j, begin, end;
    double* c;
    bool seed;
    fold_targets out;
};

/// Rows j .. j + stream_group - 1 of a stream in one pass over their columns: row j's columns
/// are [begin, end), and row j + r's [begin + r, end + r) when `shifting` (a value leaves with
/// each new one), else [0, end + r). Every row is carried from the one before it (row j from
/// the row in c, as stream_row_args describes); column 0, when a row has it, and the columns of
/// seed windows are summed directly. Row j + stream_group - 1 is left in c for the next row (c[k -
/// stream_group + 1] is its value at column k), and every value folded as by stream_row.
struct stream_rows_args {
    side windows;
    std::uint64_t m;
    std::uint64_t j, begin, end;
    bool shifting;
    double* c;
    fold_targets out;
};

struct kernel_set {
    /// [normalize][keep indices][fold rows]
    void (*walk[2][2][2])(const walk_args&);
    /// [normalize][fold rows]: the walk without indices that keeps the pairs near zero
    /// (fold_targets::near_value)
    void (*walk_near[2][2])(const walk_args&);
    /// [normalize][fold rows]: the same walk keeping k-nearest-neighbour lists (`a.out` unused)
    void (*walk_lists[2][2])(const walk_args& a, const list_targets& lists);
    /// Per window i of m values of x: hi = sum / m, lo = sum of (x - hi) / m, and the sum of
    /// squared centred values ((x - hi) - lo)^2, all summed in order.
    void (*window_sums)(const double* x, std::uint64_t l, std::uint64_t m, double* hi, double* lo,
                        double* s2);
    /// out[j] = sum over p of T[j+p] * Q[p] for the n - m + 1 windows of T, fused in order.
    void (*sliding_dot)(const double* T, const double* Q, std::uint64_t n, std::uint64_t m,
                        double* out);
    /// [normalize]
    void (*stream_row[2])(const stream_row_args&);
    /// [normalize]
    void (*stream_rows[2])(const stream_rows_args&);
    /// [normalize] out[c] = the distance from window i of `own` to window js[c] of `other`, for
    /// c in [0, count), each summed directly from the two windows' values (see polish.hpp).
    void (*distances[2])(const side& own, std::uint64_t i, const side& other,
                         const std::uint64_t* js, std::uint64_t count, std::uint64_t m,
                         double* out);
    /// [normalize] out[c] = the distance from window is[c] of `own` to window js[c] of
    /// `other`, summed as `distances` sums each pair (pairs side by side: their sums overlap).
    void (*pair_distances[2])(const side& own, const std::uint64_t* is, const side& other,
                              const std::uint64_t* js, std::uint64_t count, std::uint64_t m,
                              double* out);
    /// Rows of a stream_rows pass.
    unsigned stream_group;
};

/// The kernels built for each instruction set, each in its own kernel unit.
extern const kernel_set scalar_kernels, avx2_kernels, avx512_kernels;

/// The kernels of the instruction set this process uses.
static inline const kernel_set& kernels() {
    return walk::for_active_isa(scalar_kernels, avx2_kernels, avx512_kernels);
}

/// Per-window sums with the active kernels (see kernel_set::window_sums).
static inline void window_sums(const double* x, std::uint64_t l, std::uint64_t m, double* hi,
                               double* lo, double* s2) {
    kernels().window_sums(x, l, m, hi, lo, s2);
}

/// The row walks' tile width, the one the stomp engines use.
using walk::column_tile;

}  // namespace robust
