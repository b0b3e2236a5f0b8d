/*
 * Builds the four row kernels for a lane set L. Each kernel wraps the caller's arrays in series
 * views and builds the pair policy. It then hands that policy, with a triangle or rectangle
 * geometry, to the row walk. kernel_set_of packs the four kernels into one table.
 */
#pragma once

// The row kernels written once over a lane set L; each instruction set's unit instantiates
// them with its own lanes.
#include "stomp/pairs.hpp"
#include "stomp/row_kernels.hpp"
#include "walk/geometry.hpp"
#include "walk/row_walk.hpp"

namespace stomp {

template <class L, bool normalize>
void selfjoin_rows_kernel(const selfjoin_rows_args& a) {
    const series_view series{a.T, a.mu, a.inv_sigma, a.sq};
    const stomp_pairs<L, normalize, true> pairs(series, series, a.P, a.m);
    const std::uint64_t l = a.n - a.m + 1;
    walk::walk_rows<L>(pairs, walk::triangle(l, a.excl), a.row_begin, a.row_end, a.tile, a.scratch,
                       a.stop);
}

template <class L, bool normalize>
void abjoin_rows_kernel(const abjoin_rows_args& a) {
    // Rows are windows of T2 and columns are windows of T1, so P is folded by T1's windows, and
    // the rectangle is sized by T1's l1 windows.
    const stomp_pairs<L, normalize, false> pairs({a.T2, a.mu2, a.inv_sigma2, a.sq2},
                                                 {a.T1, a.mu1, a.inv_sigma1, a.sq1}, a.P, a.m);
    const std::uint64_t l1 = a.n1 - a.m + 1;
    walk::walk_rows<L>(pairs, walk::rectangle(l1), a.row_begin, a.row_end, a.tile, a.scratch,
                       a.stop);
}

template <class L>
constexpr kernel_set kernel_set_of() {
    return {&selfjoin_rows_kernel<L, true>, &selfjoin_rows_kernel<L, false>,
            &abjoin_rows_kernel<L, true>, &abjoin_rows_kernel<L, false>};
}

}  // namespace stomp
