#pragma once

// The multidimensional self-join's walk, for one instruction set's lanes L (see multi.hpp).
//
// Per dimension t, the centred dot products of a pair (j, k) are carried down the diagonal
// k - j exactly as the one-dimensional engine carries them:
//
//   c_t(j, k) = fma(df_t[k-1], dg_t[j-1], fma(dg_t[k-1], df_t[j-1], c_t(j-1, k-1)))
//
// summed directly at the walk's first row, at the rows and columns of the dimension's seed
// windows (seeds.hpp). Each becomes the dimension's distance, z-normalized
// sqrt(2m (1 - r)) with r = (scale_j scale_k) c, raw sqrt(s2_j + s2_k + m e^2 - 2c); a constant
// window is at 0 from another constant one and at sqrt(m) from the rest, a window with a missing
// value at +inf from all. The d distances of the pair are ranked (the fixed dimensions first,
// in their order, the others sorted by a sorting network, largest first for discords, missing
// ones last either way) and their running sums S_0, ..., S_{d-1} are folded: S_i into entry i
// of the column's and of the row's profile, kept by minimum.
//
// The state is indexed by diagonal: a tile of diagonals is walked down every row of the call,
// and the tiles go from the farthest diagonal to the nearest, so that each column receives its
// rows in increasing order and the strict keep rule leaves the lowest row among equals; a
// row's entries, kept per lane, take the lowest column among equals when the lanes combine.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "robust/multi_kernels.hpp"
#include "walk/keep.hpp"
#include "walk/row_walk.hpp"

namespace robust {

/// Window j's centred dot product with window k of one dimension, summed directly in order.
static inline double centred_dot(const side& s, std::uint64_t j, std::uint64_t k,
                                 std::uint64_t m) {
    const double row_hi = s.mu_hi[j], row_lo = s.mu_lo[j];
    const double col_hi = s.mu_hi[k], col_lo = s.mu_lo[k];
    double c = 0.0;
    for (std::uint64_t p = 0; p < m; ++p) {
        c = std::fma((s.x[j + p] - row_hi) - row_lo, (s.x[k + p] - col_hi) - col_lo, c);
    }
    return c;
}

template <class L, bool normalize>
struct multi_walk {
    using vec = typename L::vec;
    using mask = typename L::mask;
    static constexpr double inf = std::numeric_limits<double>::infinity();

    const multi_walk_args& a;
    double* diag;     // dimension t's dot products: diag[t * tile + (delta - da)]
    double* ranked;   // the d ranked values of one block of lanes, L::width apart
    double* held;     // the row's running sums per entry and lane
    double* held_ix;  // and the columns they came from

    explicit multi_walk(const multi_walk_args& args)
        : a(args),
          diag(args.scratch),
          ranked(diag + args.d * args.tile),
          held(ranked + args.d * L::width),
          held_ix(held + args.d * L::width) {}

    void run() {
        const std::uint64_t l = a.l, r = a.row_begin, lo = a.excl + 1;
        if (r >= a.row_end || r + lo >= l) return;
        for (std::uint64_t db = l - r; db > lo;) {
            const std::uint64_t da = db - lo > a.tile ? db - a.tile : lo;
            std::uint64_t steps = 0;
            for (std::uint64_t j = r; j < a.row_end && j + da < l; ++j) {
                const std::uint64_t de = std::min(db, l - j);  // row j's diagonals: [da, de)
                for (std::uint64_t t = 0; t < a.d; ++t) advance(t, j, da, de, j == r);
                fold_row(j, da, de);
                if (++steps % 16 == 0 && a.stop != nullptr && a.stop->stop_requested()) return;
            }
            db = da;
        }
    }

    /// Dimension t's dot products of row j on diagonals [da, de), from row j - 1's.
    void advance(std::uint64_t t, std::uint64_t j, std::uint64_t da, std::uint64_t de,
                 bool first) const {
        const multi_dimension& dim = a.dims[t];
        const side& s = dim.s;
        double* const c = diag + t * a.tile - da;  // c[delta]
        if (first || s.seed[j]) {
            seed_row(s, j, da, de, c);
            return;
        }
        const vec df_row = L::splat(s.df[j - 1]), dg_row = L::splat(s.dg[j - 1]);
        const double* const df_col = s.df + (j - 1);  // df_col[delta] is df[k - 1]
        const double* const dg_col = s.dg + (j - 1);
        walk::for_blocks<L>(da, de, [&](auto b) {
            b.put(c, L::fma(b.at(df_col), dg_row, L::fma(b.at(dg_col), df_row, b.at(c))));
        });
        // Columns of seed windows start their diagonals again.
        const std::uint64_t* const end = dim.seeds + dim.seed_count;
        for (const std::uint64_t* k = std::lower_bound(dim.seeds, end, j + da);
             k != end && *k < j + de; ++k) {
            c[*k - j] = centred_dot(s, j, *k, a.m);
        }
    }

    /// Row j's dot products on diagonals [da, de) summed directly, lanes side by side.
    void seed_row(const side& s, std::uint64_t j, std::uint64_t da, std::uint64_t de,
                  double* c) const {
        walk::for_blocks<L>(da, de, [&](auto b) { b.put(c, L::splat(0.0)); });
        const double hi = s.mu_hi[j], lo = s.mu_lo[j];
        const double* const col_hi = s.mu_hi + j;  // col_hi[delta] is mu_hi[k]
        const double* const col_lo = s.mu_lo + j;
        for (std::uint64_t p = 0; p < a.m; ++p) {
            const vec v = L::splat((s.x[j + p] - hi) - lo);
            const double* const x = s.x + j + p;  // x[delta] is the column window's value p
            walk::for_blocks<L>(da, de, [&](auto b) {
                const vec w = L::sub(L::sub(b.at(x), b.at(col_hi)), b.at(col_lo));
                b.put(c, L::fma(v, w, b.at(c)));
            });
        }
    }

    /// Dimension t's distances of row j in block b from its dot products c, as sort keys:
    /// the distance (its negation for discords), +inf where missing.
    template <class B>
    vec key(std::uint64_t t, std::uint64_t j, const B& b, vec c) const {
        const multi_dimension& dim = a.dims[t];
        const side& s = dim.s;
        const double row_scale = s.scale[j];
        if (std::isnan(row_scale)) return L::splat(inf);  // the row's window has a missing value
        const double* const col_scale = s.scale + j;
        const auto m = static_cast<double>(a.m);
        vec d;
        if constexpr (normalize) {
            const vec r = L::mul(L::mul(L::splat(row_scale), b.at(col_scale)), c);
            d = L::sqrt(L::max(L::splat(0.0), L::fma(L::splat(-2.0 * m), r, L::splat(2.0 * m))));
            if (dim.flat != nullptr) {
                // Constant windows have fixed distances: 0 between two, sqrt(m) to the rest.
                const mask flat = L::greater(b.at(dim.flat + j), L::splat(0.0));
                if (dim.flat[j] > 0.0) {
                    // Times 0 keeps a missing column's NaN (its scale), which becomes +inf.
                    d = L::add(L::select(flat, L::splat(0.0), L::splat(std::sqrt(m))),
                               L::mul(b.at(col_scale), L::splat(0.0)));
                } else {
                    d = L::select(flat, L::splat(std::sqrt(m)), d);
                }
            }
        } else {
            const vec e = L::add(L::sub(L::splat(s.mu_hi[j]), b.at(s.mu_hi + j)),
                                 L::sub(L::splat(s.mu_lo[j]), b.at(s.mu_lo + j)));
            const vec s2 = L::add(L::splat(row_scale), b.at(col_scale));
            const vec spread = L::fma(L::mul(L::splat(m), e), e, s2);
            const vec d2 = L::fma(L::splat(-2.0), c, spread);
            d = L::mul(L::sqrt(L::max(L::splat(0.0), d2)), L::splat(dim.unit));
        }
        // min(x, inf) is inf where x is NaN: a missing value on either side.
        return L::min(a.discords ? L::sub(L::splat(0.0), d) : d, L::splat(inf));
    }

    /// Row j's pairs on diagonals [da, de): distances ranked, running sums folded.
    void fold_row(std::uint64_t j, std::uint64_t da, std::uint64_t de) const {
        const std::uint64_t d = a.d, l = a.l, W = L::width;
        for (std::uint64_t i = 0; i < d; ++i) {
            L::store(held + i * W, L::splat(walk::initial_value(false)));
            L::store(held_ix + i * W, L::splat(-1.0));
        }
        const vec row = L::splat(static_cast<double>(j));
        walk::for_blocks<L>(da, de, [&](auto b) {
            for (std::uint64_t t = 0; t < d; ++t) {
                L::store(ranked + t * W, key(t, j, b, b.at(diag + t * a.tile - da)));
            }
            for (std::uint64_t q = 0; q < a.comparators; ++q) {
                double* const x = ranked + a.network[2 * q] * W;
                double* const y = ranked + a.network[2 * q + 1] * W;
                const vec u = L::load(x), v = L::load(y);
                L::store(x, L::min(u, v));
                L::store(y, L::max(u, v));
            }
            const vec k = L::iota(static_cast<double>(j + b.k));
            vec sum = L::splat(0.0);
            for (std::uint64_t i = 0; i < d; ++i) {
                vec v = L::load(ranked + i * W);
                if (a.discords) {  // back to distances, the missing ones still +inf
                    v = L::select(L::less(v, L::splat(inf)), L::sub(L::splat(0.0), v), v);
                }
                sum = i == 0 ? v : L::add(sum, v);
                // The column's entry (windows k = j + delta, from the earlier window j).
                double* const col = a.col_value + i * l + j;  // col[delta] is window k's
                const vec kept = b.at(col);
                const mask wins = b.within(L::less(sum, kept));
                if (L::any(wins)) {
                    double* const from = a.col_index + i * l + j;
                    b.put(col, L::select(wins, sum, kept));
                    b.put(from, L::select(wins, row, b.at(from)));
                }
                // The row's running entry, from the later window k.
                const vec h = L::load(held + i * W);
                const mask better = b.within(L::less(sum, h));
                if (L::any(better)) {
                    L::store(held + i * W, L::select(better, sum, h));
                    L::store(held_ix + i * W, L::select(better, k, L::load(held_ix + i * W)));
                }
            }
        });
        for (std::uint64_t i = 0; i < d; ++i) {
            double v = a.row_value[i * l + j], ix = a.row_index[i * l + j];
            for (unsigned q = 0; q < W; ++q) {
                const double lv = held[i * W + q], li = held_ix[i * W + q];
                if (walk::replaces(lv, li, v, ix, false)) {
                    v = lv;
                    ix = li;
                }
            }
            a.row_value[i * l + j] = v;
            a.row_index[i * l + j] = ix;
        }
    }
};

template <class L, bool normalize>
void multi_walk_kernel(const multi_walk_args& a) {
    multi_walk<L, normalize>(a).run();
}

template <class L>
constexpr multi_kernel_set multi_kernel_set_of() {
    return {{&multi_walk_kernel<L, false>, &multi_walk_kernel<L, true>}};
}

}  // namespace robust
