#pragma once

// The profile engine's kernels written once over a lane set L; each instruction set's unit
// instantiates them with its own lanes.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "robust/centred_kernels.hpp"
#include "robust/centred_pairs.hpp"
#include "walk/row_walk.hpp"

namespace robust {

/// The columns of a stream's windows that start their diagonals: column 0 and seed windows.
static inline walk::geometry seeded_columns(const side& windows) {
    walk::geometry g{};
    g.seed_columns = windows.seed;
    return g;
}

template <class L, bool normalize, bool indexed, bool rows_kept,
          near_pairs near = near_pairs::ignored>
void walk_kernel(const walk_args& a) {
    const centred_pairs<L, normalize, indexed, rows_kept, near> pairs(a);
    walk::walk_rows<L>(pairs, a.g, a.row_begin, a.row_end, a.tile, a.scratch, a.stop);
}

template <class L, bool normalize, bool rows_kept>
void walk_lists_kernel(const walk_args& a, const list_targets& lists) {
    pending_lists<L> pending(a.tile);
    const centred_lists<L, normalize, rows_kept> pairs(a, lists, pending);
    walk::walk_rows<L>(pairs, a.g, a.row_begin, a.row_end, a.tile, a.scratch, a.stop);
}

/// The sums of the windows in N blocks of lanes at once, each lane its own window's in order:
/// a sum is a chain of dependent additions, and the chains of several blocks overlap.
template <class L, unsigned N, class B>
[[gnu::always_inline]] inline void window_sums_blocks(const B (&b)[N], const double* x,
                                                      std::uint64_t m, double* hi, double* lo,
                                                      double* s2) {
    using vec = typename L::vec;
    const vec md = L::splat(static_cast<double>(m));
    vec sum[N], h[N], rest[N], c[N], squares[N];
    for (unsigned i = 0; i < N; ++i) sum[i] = rest[i] = squares[i] = L::splat(0.0);
    for (std::uint64_t p = 0; p < m; ++p) {
        for (unsigned i = 0; i < N; ++i) sum[i] = L::add(sum[i], b[i].at(x + p));
    }
    for (unsigned i = 0; i < N; ++i) h[i] = L::div(sum[i], md);
    for (std::uint64_t p = 0; p < m; ++p) {
        for (unsigned i = 0; i < N; ++i) rest[i] = L::add(rest[i], L::sub(b[i].at(x + p), h[i]));
    }
    for (unsigned i = 0; i < N; ++i) c[i] = L::div(rest[i], md);
    for (std::uint64_t p = 0; p < m; ++p) {
        for (unsigned i = 0; i < N; ++i) {
            const vec v = L::sub(L::sub(b[i].at(x + p), h[i]), c[i]);
            squares[i] = L::fma(v, v, squares[i]);
        }
    }
    for (unsigned i = 0; i < N; ++i) {
        b[i].put(hi, h[i]);
        b[i].put(lo, c[i]);
        b[i].put(s2, squares[i]);
    }
}

/// Windows side by side in the lanes: each lane sums its own window in order, four blocks of
/// windows at a time, then the rest one block at a time.
template <class L>
void window_sums_kernel(const double* x, std::uint64_t l, std::uint64_t m, double* hi, double* lo,
                        double* s2) {
    constexpr unsigned w = L::width, together = 4;
    using full = walk::block<L, true>;
    std::uint64_t k = 0;
    for (; k + together * w <= l; k += together * w) {
        const full b[together] = {{k, w}, {k + w, w}, {k + 2 * w, w}, {k + 3 * w, w}};
        window_sums_blocks<L>(b, x, m, hi, lo, s2);
    }
    walk::for_blocks<L>(k, l, [&](auto b) {
        const decltype(b) one[1] = {b};
        window_sums_blocks<L>(one, x, m, hi, lo, s2);
    });
}

template <class L>
void sliding_dot_kernel(const double* T, const double* Q, std::uint64_t n, std::uint64_t m,
                        double* out) {
    walk::direct_row<L>(T, Q, m, 0, n - m + 1, column_tile, out, 0);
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
        walk::for_blocks<L>(k, a.end, [&](auto blk) {
            walk::fold_cell(pairs, held, blk, pairs.value(row, blk, blk.at(c)), a.j);
        });
    } else {
        const walk::geometry g = seeded_columns(a.windows);
        while (k < a.end) {
            if (walk::starts_diagonals(g, k)) {
                c[k] = walk::edge_cell<L>(pairs, row, held, a.j, k);
                ++k;
            }
            const std::uint64_t e = walk::tile_end(g, k, a.end, a.end - k);
            walk::for_blocks<L>(k, e, [&](auto blk) {
                const vec qt = walk::step<L>(pairs, row, blk, blk.at(c));
                blk.put(c, qt);
                walk::fold_cell(pairs, held, blk, pairs.value(row, blk, qt), a.j);
            });
            k = e;
        }
    }
    pairs.row_finish(a.j, held);
}

/// L::rows new rows of a stream in one pass: the columns the rows share are swept block by
/// block, each row's dot products handed to the next row in registers moved up one lane (as
/// in the walk's sweeps), so the columns' terms and sides are read once for all the rows. The
/// cells they do not share (the first columns of the earlier rows when values leave, column 0
/// otherwise, and the last columns of the later rows) go one by one, rows in increasing order
/// at every column. Every cell gets the operations of stream_row_kernel: the same bits.
template <class L, bool normalize>
void stream_rows_kernel(const stream_rows_args& a) {
    using vec = typename L::vec;
    using pairs_t = centred_pairs<L, normalize, true, true>;
    constexpr unsigned R = L::rows;
    const walk_args w{a.windows, a.windows, a.m, {}, 0, 0, column_tile, a.out, nullptr, nullptr};
    const pairs_t pairs(w);
    typename pairs_t::row rows[R];
    typename pairs_t::held held[R];
    for (unsigned r = 0; r < R; ++r) {
        rows[r] = pairs.enter(a.j + r);
        held[r] = pairs.row_start(a.j + r);
    }
    const walk::geometry g = seeded_columns(a.windows);
    // Row r's cell at column k, carried from `above_left` (summed directly where a column starts
    // its diagonals) and folded; returns its dot product.
    const auto cell = [&](unsigned r, std::uint64_t k, double above_left) {
        if (walk::starts_diagonals(g, k)) {
            return walk::edge_cell<L>(pairs, rows[r], held[r], a.j + r, k);
        }
        const walk::block<L, false> blk{k, 1};
        const vec qt = walk::step<L>(pairs, rows[r], blk, L::splat(above_left));
        walk::fold_cell(pairs, held[r], blk, pairs.value(rows[r], blk, qt), a.j + r);
        return L::lane(qt, 0);
    };

    double* const c = a.c;            // c[k]: row j - 1 at column k - 1
    double* const out = c - (R - 1);  // out[k]: row j + R - 1 at column k
    // The sweep's columns [first, a.end): row 0's last ones, every later row's too.
    const std::uint64_t first = a.shifting ? a.begin + R - 1 : 1;
    double last[R];  // row r's dot product at the column before the next one it needs
    if (a.shifting) {
        double head[R][R];  // head[r][d]: row r at column begin + d, for d in [r, R - 1)
        for (unsigned r = 0; r + 1 < R; ++r) {
            for (unsigned d = r; d + 1 < R; ++d) {
                const std::uint64_t k = a.begin + d;
                head[r][d] = cell(r, k, r == 0 ? c[k] : head[r - 1][d - 1]);
            }
            last[r] = head[r][R - 2];
        }
    } else {  // every row starts at column 0
        for (unsigned r = 0; r < R; ++r) last[r] = cell(r, 0, 0.0);
        out[0] = last[R - 1];
    }

    // The sweep, cut at the columns that start their diagonals: there every row's cell is
    // summed directly, and the sweep goes on from them.
    for (std::uint64_t k = first; k < a.end;) {
        if (walk::starts_diagonals(g, k)) {
            // The R rows side by side. The buffer has room for a whole block of lanes: R is
            // below the lane count, so only a partial block is ever stored, but the compiler
            // cannot tell and reports the full block's store as out of bounds.
            double seeded[R < L::width ? L::width : R];
            pairs.seed_column(k, a.j, a.j + R, R, seeded);
            std::copy(seeded, seeded + R, last);
            for (unsigned r = 0; r < R; ++r) {
                walk::fold_edge<L>(pairs, rows[r], held[r], a.j + r, k, last[r]);
            }
            out[k] = last[R - 1];  // over c at k - R + 1, which the rows have read
            ++k;
        }
        const std::uint64_t e = walk::tile_end(g, k, a.end, a.end - k);
        vec before[R];  // rows 0 .. R - 2 at the previous block, lane width - 1 at column k - 1
        for (unsigned r = 0; r + 1 < R; ++r) before[r] = L::splat(last[r]);
        unsigned lanes = 0;  // of the last block swept
        walk::for_blocks<L>(k, e, [&](auto blk) {
            // The last row goes over values of c this block or earlier ones have read.
            walk::sweep_block<L>(pairs, rows, held, before, blk, a.j, blk.at(c), out + blk.k);
            lanes = blk.n;
        });
        if (lanes > 0) {
            for (unsigned r = 0; r + 1 < R; ++r) last[r] = L::lane(before[r], lanes - 1);
        }
        k = e;
    }

    double tail[R][R];  // tail[r][i]: row r at column end + i, for i in [0, r)
    for (unsigned r = 1; r < R; ++r) {
        for (unsigned i = 0; i < r; ++i) {
            tail[r][i] = cell(r, a.end + i, i == 0 ? last[r - 1] : tail[r - 1][i - 1]);
        }
    }
    for (unsigned i = 0; i + 1 < R; ++i) out[a.end + i] = tail[R - 1][i];
    for (unsigned r = 0; r < R; ++r) pairs.row_finish(a.j + r, held[r]);
}

/// Distances of pairs, each summed directly: z-normalized from the two windows' z-normalized
/// values, d_p = ((u_p - hi) - lo) scale - ((v_p - hi') - lo') scale', as
///
///   sqrt(m * sum_p d_p^2)          (the sqrt(m) of z = centred sqrt(m) / norm taken out)
///
/// raw from their values, sqrt(sum_p (u_p - v_p)^2); the squares fused into the sum in order
/// p = 0 .. m-1. Pair c is window own_index(c) of `own` and window js[c] of `other`. Four pairs
/// go side by side, each with its own sum, for the processor to overlap their chains.
template <class L, bool normalize, class Own>
void distance_pairs(const side& own, const Own& own_index, const side& other,
                    const std::uint64_t* js, std::uint64_t count, std::uint64_t m, double* out) {
    const auto group = [&](auto width, std::uint64_t c) {
        constexpr unsigned N = decltype(width)::value;
        const double *u[N], *v[N];
        double ua[N], ub[N], sa[N], va[N], vb[N], sb[N], sum[N];
        for (unsigned q = 0; q < N; ++q) {
            const std::uint64_t i = own_index(c + q), j = js[c + q];
            u[q] = own.x + i;
            ua[q] = own.mu_hi[i];
            ub[q] = own.mu_lo[i];
            sa[q] = own.scale[i];
            v[q] = other.x + j;
            va[q] = other.mu_hi[j];
            vb[q] = other.mu_lo[j];
            sb[q] = other.scale[j];
            sum[q] = 0.0;
        }
        for (std::uint64_t p = 0; p < m; ++p) {
            for (unsigned q = 0; q < N; ++q) {
                double d;
                if constexpr (normalize) {
                    d = ((u[q][p] - ua[q]) - ub[q]) * sa[q] - ((v[q][p] - va[q]) - vb[q]) * sb[q];
                } else {
                    d = u[q][p] - v[q][p];
                }
                sum[q] = std::fma(d, d, sum[q]);
            }
        }
        for (unsigned q = 0; q < N; ++q) {
            out[c + q] = std::sqrt(normalize ? sum[q] * static_cast<double>(m) : sum[q]);
        }
    };
    std::uint64_t c = 0;
    for (; c + 4 <= count; c += 4) group(std::integral_constant<unsigned, 4>{}, c);
    for (; c < count; ++c) group(std::integral_constant<unsigned, 1>{}, c);
}

/// Window i of `own` against the windows js of `other`.
template <class L, bool normalize>
void distances_kernel(const side& own, std::uint64_t i, const side& other, const std::uint64_t* js,
                      std::uint64_t count, std::uint64_t m, double* out) {
    distance_pairs<L, normalize>(
        own, [i](std::uint64_t) { return i; }, other, js, count, m, out);
}

/// The windows is of `own` against the windows js of `other`, pair by pair.
template <class L, bool normalize>
void pair_distances_kernel(const side& own, const std::uint64_t* is, const side& other,
                           const std::uint64_t* js, std::uint64_t count, std::uint64_t m,
                           double* out) {
    distance_pairs<L, normalize>(
        own, [is](std::uint64_t c) { return is[c]; }, other, js, count, m, out);
}

template <class L, bool normalize>
constexpr auto walks_of() {
    using walk = void (*)(const walk_args&);
    struct table {
        walk w[2][2];
        walk near[2];
    };
    return table{
        {{&walk_kernel<L, normalize, false, false>, &walk_kernel<L, normalize, false, true>},
         {&walk_kernel<L, normalize, true, false>, &walk_kernel<L, normalize, true, true>}},
        {&walk_kernel<L, normalize, false, false, near_pairs::watched>,
         &walk_kernel<L, normalize, false, true, near_pairs::watched>}};
}

template <class L>
constexpr kernel_set kernel_set_of() {
    constexpr auto raw = walks_of<L, false>(), z = walks_of<L, true>();
    return {{{{raw.w[0][0], raw.w[0][1]}, {raw.w[1][0], raw.w[1][1]}},
             {{z.w[0][0], z.w[0][1]}, {z.w[1][0], z.w[1][1]}}},
            {{raw.near[0], raw.near[1]}, {z.near[0], z.near[1]}},
            {{&walk_lists_kernel<L, false, false>, &walk_lists_kernel<L, false, true>},
             {&walk_lists_kernel<L, true, false>, &walk_lists_kernel<L, true, true>}},
            &window_sums_kernel<L>,
            &sliding_dot_kernel<L>,
            {&stream_row_kernel<L, false>, &stream_row_kernel<L, true>},
            {&stream_rows_kernel<L, false>, &stream_rows_kernel<L, true>},
            {&distances_kernel<L, false>, &distances_kernel<L, true>},
            {&pair_distances_kernel<L, false>, &pair_distances_kernel<L, true>},
            L::rows};
}

}  // namespace robust
