#pragma once

// The kernels of the multidimensional self-join, one set per instruction set, chosen once per
// process (see multi.hpp for what they compute).
#include <cstdint>

#include "base/interrupt.hpp"
#include "robust/centred_kernels.hpp"
#include "walk/isa.hpp"

namespace robust {

/// One dimension's windows as the multidimensional kernels read them.
struct multi_dimension {
    side s;                      // the centred terms (terms.hpp)
    const double* flat;          // z: 1 for a constant window, else 0; null when there is none
    const std::uint64_t* seeds;  // its seed windows (seeds.hpp) in increasing order
    std::uint64_t seed_count;
    double unit;  // raw: what a distance is multiplied by (2^-exponent)
    bool gaps;    // some window has a missing value
};

/// One walk over the pairs of rows [row_begin, row_end) on diagonals [diag_begin, diag_end) of
/// a self-join's triangle of l windows, seeded at row_begin (a grid row): each pair's d
/// distances ranked by the comparators (which sort the dimensions after the fixed ones:
/// distances as they are, or negated for discords, missing ones +inf) and their running sums
/// kept, sum i in entry i l + w of each array. Columns get the pairs with earlier windows, rows
/// those with later ones.
///
/// z-normalized, the walk passes over pairs that cannot improve an entry, judged against the
/// entries and against bounds known before it: `bound` (or null) holds, per entry, the running
/// sum of some pair of the join as its own walk finds it, so that the profile's entry is at most
/// that; `col_bound` starts as a copy of it (or as empty entries) and the walk keeps it at the
/// least of that and its columns' entries.
struct multi_walk_args {
    const multi_dimension* dims;
    std::uint64_t d;
    bool discords;
    const std::uint64_t* network;  // comparators (a, b) of the ranking: min to a, max to b
    std::uint64_t comparators;
    // seeds_before[k]: how many windows before k are a seed window of some dimension (l + 1)
    const std::uint64_t* seeds_before;
    std::uint64_t m, l;
    std::uint64_t diag_begin, diag_end;  // diag_begin > the exclusion zone
    std::uint64_t row_begin, row_end, tile;
    double *col_value, *col_index, *row_value, *row_index;
    const double* bound;
    double* col_bound;
    double* scratch;  // multi_scratch_size(d, tile) doubles
    base::stop_flag* stop;
};

/// Doubles of a walk's scratch that hold a dimension's terms of the current row.
inline constexpr std::uint64_t multi_row_terms_size = 16;

/// Doubles of scratch one walk needs: each dimension's dot products along the tile's
/// diagonals, then, aligned to 64 bytes, the ranked values and the row's running entries,
/// indices and bars of one block of lanes (up to 8 each) and the row's own terms, per
/// dimension.
static inline std::uint64_t multi_scratch_size(std::uint64_t d, std::uint64_t tile) {
    return d * tile + 8 + d * (4 * 8 + multi_row_terms_size);
}

/// Dimensions up to which a walk has its ranking unrolled for their number.
inline constexpr unsigned multi_unrolled = 8;

struct multi_kernel_set {
    /// [normalize][d]: d <= multi_unrolled with no fixed dimension, else [normalize][0]
    void (*walk[2][multi_unrolled + 1])(const multi_walk_args&);
};

/// The kernels built for each instruction set, each in its own kernel unit.
extern const multi_kernel_set scalar_multi_kernels, avx2_multi_kernels, avx512_multi_kernels;

/// The kernels of the instruction set this process uses.
static inline const multi_kernel_set& multi_kernels() {
    return walk::for_active_isa(scalar_multi_kernels, avx2_multi_kernels, avx512_multi_kernels);
}

}  // namespace robust
