#pragma once

// The multidimensional matrix profile (Yeh, Kavantzas and Keogh, "Matrix Profile VI", ICDM
// 2017): d series of n values recorded together, one per dimension. A pair of windows (i, k)
// has a distance per dimension, z-normalized or raw, each from the dimension's own windows;
// ranked from the smallest (the largest for discords), the mean of the first j + 1 is the
// pair's distance in j + 1 dimensions, and entry (j, i) of the profile is window i's least
// such distance over its neighbours outside the exclusion zone, with the neighbour's index
// (the lowest among equals).
//
// Fixed dimensions come first in every ranking, in the order given; the others follow ranked.
// A window with a missing value has no distance in that dimension: it ranks after every
// measured one in either order, so a pair with p measured dimensions has distances in 1 .. p
// dimensions and +inf beyond.
//
// The walk (multi_kernel_bodies.hpp) keeps each entry's running sum of ranked distances, found
// from dot products carried along the diagonals; the finish sums the distances of every
// reported pair again directly from the two windows' values and divides by j + 1.
#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"

namespace robust {

/// How a multidimensional self-join compares windows. `order` lists the dimensions, the
/// `fixed` ones first (they stay in this order, the others are ranked).
struct multi_options {
    bool normalize = true;
    std::uint64_t exclusion = 0;
    bool discords = false;
    std::vector<std::uint64_t> order;
    std::uint64_t fixed = 0;
};

/// What the walk keeps of d entries per window: entry j of window w at j l + w. Columns: the
/// pairs with earlier windows; rows: with later ones. Values are the running sums of ranked
/// distances (kept by minimum, the initial value where nothing came), indices the other
/// window's start as a double (-1 for none).
struct multi_kept {
    std::uint64_t d = 0, l = 0;
    std::vector<double> col_value, col_index, row_value, row_index;

    multi_kept() = default;
    multi_kept(std::uint64_t d, std::uint64_t l);
};

/// The walk over rows [row_begin, row_end) of the triangle of pairs of the d series of n values
/// at T (row t at T + t n), on all threads; row_begin lies on the seeding grid. Any split of
/// the rows on the grid, merged, keeps what one walk over all of them keeps.
multi_kept multi_walk(const double* T, std::uint64_t d, std::uint64_t n, std::uint64_t m,
                      const multi_options& options, std::uint64_t row_begin, std::uint64_t row_end,
                      base::stop_flag* stop);

/// Takes other's entries where they are strictly better, or as good from a lower index.
void merge(multi_kept& into, const multi_kept& other);

/// The profile from what the walks kept: d l distances and indices (-1 for none), entry j of
/// window w at j l + w, each reported pair's distance summed again directly.
void multi_finish(const double* T, std::uint64_t d, std::uint64_t n, std::uint64_t m,
                  const multi_options& options, const multi_kept& kept, double* distance,
                  std::int64_t* index, base::stop_flag* stop);

/// The whole join: multi_walk over every row, then multi_finish.
void multi_selfjoin(const double* T, std::uint64_t d, std::uint64_t n, std::uint64_t m,
                    const multi_options& options, double* distance, std::int64_t* index,
                    base::stop_flag* stop);

}  // namespace robust
