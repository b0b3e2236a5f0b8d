#pragma once

// The profile engine's kernels written once over a lane set L; each instruction set's unit
// instantiates them with its own lanes.
#include "robust/kernels.hpp"
#include "robust/policies.hpp"
#include "stomp/walk.hpp"

namespace robust {

template <class L, bool normalize, bool indexed, bool rows_kept>
void walk_kernel(const walk_args& a) {
    const centred_pairs<L, normalize, indexed, rows_kept> pairs(a);
    stomp::walk_rows<L>(pairs, a.g, a.row_begin, a.row_end, a.tile, a.scratch, a.stop);
}

/// Windows side by side in the lanes: each lane sums its own window in order.
template <class L>
void window_sums_kernel(const double* x, std::uint64_t l, std::uint64_t m, double* hi, double* lo,
                        double* s2) {
    const auto md = L::splat(static_cast<double>(m));
    stomp::for_blocks<L>(0, l, [&](auto b) {
        auto sum = L::splat(0.0);
        for (std::uint64_t p = 0; p < m; ++p) sum = L::add(sum, b.at(x + p));
        const auto h = L::div(sum, md);
        auto rest = L::splat(0.0);
        for (std::uint64_t p = 0; p < m; ++p) rest = L::add(rest, L::sub(b.at(x + p), h));
        const auto c = L::div(rest, md);
        auto squares = L::splat(0.0);
        for (std::uint64_t p = 0; p < m; ++p) {
            const auto v = L::sub(L::sub(b.at(x + p), h), c);
            squares = L::fma(v, v, squares);
        }
        b.put(hi, h);
        b.put(lo, c);
        b.put(s2, squares);
    });
}

template <class L>
void sliding_dot_kernel(const double* T, const double* Q, std::uint64_t n, std::uint64_t m,
                        double* out) {
    stomp::direct_row<L>(T, Q, m, 0, n - m + 1, column_tile, out, 0);
}

/// A stream's new row: the cells of one row of the pair triangle with the policy's values and
/// folds, each cell's dot product carried in place from the cell above-left (which sits in the
/// same slot of c), with the walk's step: the leading product added first, then the trailing.
template <class L, bool normalize>
void stream_row_kernel(const stream_row_args& a) {
    using vec = typename L::vec;
    if (a.begin >= a.end) return;
    const walk_args w{a.windows, a.windows, a.m, {}, 0, 0, column_tile, a.out, nullptr, nullptr};
    const centred_pairs<L, normalize, true, true> pairs(w);
    const auto row = pairs.enter(a.j);
    auto held = pairs.row_start(a.j);
    double* const c = a.c;
    std::uint64_t k = a.begin;
    if (a.seed) {
        pairs.seed_row(a.j, k, a.end, column_tile, c, 0);
        stomp::for_blocks<L>(k, a.end, [&](auto blk) {
            const vec value = pairs.value(row, blk, blk.at(c));
            pairs.fold_columns(blk, a.j, &value, 1);
            pairs.fold_row(held, blk, value, a.j);
        });
    } else {
        if (k == 0) {  // column 0 starts its diagonal
            const double qt = pairs.edge(a.j);
            c[0] = qt;
            const stomp::block<L, false> blk{0, 1};
            const vec value = L::splat(pairs.edge_value(row, a.j, qt));
            pairs.fold_columns(blk, a.j, &value, 1);
            pairs.fold_row(held, blk, value, a.j);
            k = 1;
        }
        stomp::for_blocks<L>(k, a.end, [&](auto blk) {
            const vec qt = L::fma(blk.before(pairs.trail), row.trail,
                                  L::fma(blk.before(pairs.lead), row.lead, blk.at(c)));
            blk.put(c, qt);
            const vec value = pairs.value(row, blk, qt);
            pairs.fold_columns(blk, a.j, &value, 1);
            pairs.fold_row(held, blk, value, a.j);
        });
    }
    pairs.row_finish(a.j, held);
}

template <class L, bool normalize>
constexpr auto walks_of() {
    using walk = void (*)(const walk_args&);
    struct table {
        walk w[2][2];
    };
    return table{
        {{&walk_kernel<L, normalize, false, false>, &walk_kernel<L, normalize, false, true>},
         {&walk_kernel<L, normalize, true, false>, &walk_kernel<L, normalize, true, true>}}};
}

template <class L>
constexpr kernel_set kernel_set_of() {
    constexpr auto raw = walks_of<L, false>(), z = walks_of<L, true>();
    return {{{{raw.w[0][0], raw.w[0][1]}, {raw.w[1][0], raw.w[1][1]}},
             {{z.w[0][0], z.w[0][1]}, {z.w[1][0], z.w[1][1]}}},
            &window_sums_kernel<L>,
            &sliding_dot_kernel<L>,
            {&stream_row_kernel<L, false>, &stream_row_kernel<L, true>}};
}

}  // namespace robust
