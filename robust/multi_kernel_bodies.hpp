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

/// Batcher's odd-even merge sort of n values: `count` comparators (a, b), a < b.
template <unsigned n>
struct sorting_network {
    static constexpr unsigned most = n * n;
    unsigned count = 0;
    unsigned a[most > 0 ? most : 1] = {}, b[most > 0 ? most : 1] = {};

    constexpr sorting_network() {
        for (unsigned p = 1; p < n; p *= 2) {
            for (unsigned k = p; k >= 1; k /= 2) {
                for (unsigned j = k % p; j + k < n; j += 2 * k) {
                    for (unsigned i = 0; i < k && i < n - j - k; ++i) {
                        if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                            a[count] = i + j;
                            b[count] = i + j + k;
                            ++count;
                        }
                    }
                }
            }
        }
    }
};

/// The walk for d = D dimensions none of them fixed, its ranking unrolled into registers; or,
/// with D = 0, for any d, the ranking through memory by the caller's comparators.
template <class L, bool normalize, unsigned D>
struct multi_walk {
    using vec = typename L::vec;
    using mask = typename L::mask;
    static constexpr double inf = std::numeric_limits<double>::infinity();

    const multi_walk_args& a;
    double* diag;  // dimension t's dot products: diag[t * tile + (delta - da)]
    // What the ranking reads of the current row, per dimension (scale NaN: a missing value).
    struct row_terms {
        double scale, hi, lo, flat;  // flat: 1 for a constant window, else 0
    };
    row_terms* row;
    // The generic walk's ranked values and the row's running entries, per dimension.
    vec *ranked, *held, *held_ix;

    // Everything lives in the caller's scratch: a container of vectors here would be a shared
    // library function compiled for this unit's instruction set.
    explicit multi_walk(const multi_walk_args& args) : a(args), diag(args.scratch) {
        auto at = reinterpret_cast<std::uintptr_t>(diag + args.d * args.tile);
        at = (at + 63) & ~std::uintptr_t{63};  // vectors aligned for their loads
        ranked = reinterpret_cast<vec*>(at);
        held = ranked + args.d;
        held_ix = held + args.d;
        row = reinterpret_cast<row_terms*>(held_ix + args.d);
    }

    std::uint64_t dims() const {
        if constexpr (D > 0) {
            return D;
        } else {
            return a.d;
        }
    }

    void run() {
        const std::uint64_t l = a.l, r = a.row_begin, lo = a.excl + 1;
        if (r >= a.row_end || r + lo >= l) return;
        for (std::uint64_t db = l - r; db > lo;) {
            const std::uint64_t da = db - lo > a.tile ? db - a.tile : lo;
            std::uint64_t steps = 0;
            for (std::uint64_t j = r; j < a.row_end && j + da < l; ++j) {
                const std::uint64_t de = std::min(db, l - j);  // row j's diagonals: [da, de)
                for (std::uint64_t t = 0; t < dims(); ++t) advance(t, j, da, de, j == r);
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
            c[*k - j] = centred_dot(s, j, s, *k, a.m);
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
        const row_terms& w = row[t];
        if (std::isnan(w.scale)) return L::splat(inf);  // the row's window has a missing value
        const double* const col_scale = s.scale + j;    // col_scale[delta] is window k's
        const auto m = static_cast<double>(a.m);
        vec d;
        if constexpr (normalize) {
            const vec r = L::mul(L::mul(L::splat(w.scale), b.at(col_scale)), c);
            d = L::sqrt(L::max(L::splat(0.0), L::fma(L::splat(-2.0 * m), r, L::splat(2.0 * m))));
            if (dim.flat != nullptr) {
                // Constant windows have fixed distances: 0 between two, sqrt(m) to the rest.
                const mask flat = L::greater(b.at(dim.flat + j), L::splat(0.0));
                if (w.flat > 0.0) {
                    // Times 0 keeps a missing column's NaN (its scale), which becomes +inf.
                    d = L::add(L::select(flat, L::splat(0.0), L::splat(std::sqrt(m))),
                               L::mul(b.at(col_scale), L::splat(0.0)));
                } else {
                    d = L::select(flat, L::splat(std::sqrt(m)), d);
                }
            }
        } else {
            const vec e = L::add(L::sub(L::splat(w.hi), b.at(s.mu_hi + j)),
                                 L::sub(L::splat(w.lo), b.at(s.mu_lo + j)));
            const vec s2 = L::add(L::splat(w.scale), b.at(col_scale));
            const vec spread = L::fma(L::mul(L::splat(m), e), e, s2);
            const vec d2 = L::fma(L::splat(-2.0), c, spread);
            d = L::mul(L::sqrt(L::max(L::splat(0.0), d2)), L::splat(dim.unit));
        }
        // min(x, inf) is inf where x is NaN: a missing value on either side.
        return L::min(a.discords ? L::sub(L::splat(0.0), d) : d, L::splat(inf));
    }

    /// Row j's pairs on diagonals [da, de): distances ranked, running sums folded.
    void fold_row(std::uint64_t j, std::uint64_t da, std::uint64_t de) {
        for (std::uint64_t t = 0; t < dims(); ++t) {
            const side& s = a.dims[t].s;
            const double* const flat = a.dims[t].flat;
            row[t] = {s.scale[j], s.mu_hi[j], s.mu_lo[j], flat != nullptr ? flat[j] : 0.0};
        }
        if constexpr (D > 0) {
            vec hv[D], hx[D];
            start_row(hv, hx);
            walk::for_blocks<L>(da, de, [&](auto b) {
                vec u[D];
                for (unsigned t = 0; t < D; ++t) u[t] = key(t, j, b, b.at(diag + t * a.tile - da));
                constexpr sorting_network<D> net{};
#pragma GCC unroll 64
                for (unsigned q = 0; q < net.count; ++q) {
                    const vec x = u[net.a[q]], y = u[net.b[q]];
                    u[net.a[q]] = L::min(x, y);
                    u[net.b[q]] = L::max(x, y);
                }
                fold_sums(j, b, u, hv, hx);
            });
            finish_row(j, hv, hx);
        } else {
            vec* const u = ranked;
            start_row(held, held_ix);
            walk::for_blocks<L>(da, de, [&](auto b) {
                for (std::uint64_t t = 0; t < a.d; ++t) {
                    u[t] = key(t, j, b, b.at(diag + t * a.tile - da));
                }
                for (std::uint64_t q = 0; q < a.comparators; ++q) {
                    const std::uint64_t x = a.network[2 * q], y = a.network[2 * q + 1];
                    const vec lo = L::min(u[x], u[y]), hi = L::max(u[x], u[y]);
                    u[x] = lo;
                    u[y] = hi;
                }
                fold_sums(j, b, u, held, held_ix);
            });
            finish_row(j, held, held_ix);
        }
    }

    void start_row(vec* hv, vec* hx) const {
        for (std::uint64_t i = 0; i < dims(); ++i) {
            hv[i] = L::splat(walk::initial_value(false));
            hx[i] = L::splat(-1.0);
        }
    }

    /// The running sums of the ranked keys u of row j's block b, folded into the columns'
    /// entries (window k = j + delta, from the earlier window j) and the row's (hv, hx).
    template <class B>
    [[gnu::always_inline]] void fold_sums(std::uint64_t j, const B& b, const vec* u, vec* hv,
                                          vec* hx) const {
        const std::uint64_t l = a.l;
        const vec from_row = L::splat(static_cast<double>(j));
        const vec k = L::iota(static_cast<double>(j + b.k));
        vec sum = L::splat(0.0);
        for (std::uint64_t i = 0; i < dims(); ++i) {
            vec v = u[i];
            if (a.discords) {  // back to distances, the missing ones still +inf
                v = L::select(L::less(v, L::splat(inf)), L::sub(L::splat(0.0), v), v);
            }
            sum = i == 0 ? v : L::add(sum, v);
            double* const col = a.col_value + i * l + j;  // col[delta] is window k's entry
            const vec kept = b.at(col);
            const mask wins = b.within(L::less(sum, kept));
            if (L::any(wins)) {
                double* const from = a.col_index + i * l + j;
                b.put(col, L::select(wins, sum, kept));
                b.put(from, L::select(wins, from_row, b.at(from)));
            }
            const mask better = b.within(L::less(sum, hv[i]));
            hv[i] = L::select(better, sum, hv[i]);
            hx[i] = L::select(better, k, hx[i]);
        }
    }

    /// Row j's running entries, lane by lane, into its kept entries: the better value, then
    /// the lower column.
    void finish_row(std::uint64_t j, const vec* hv, const vec* hx) const {
        const std::uint64_t l = a.l;
        for (std::uint64_t i = 0; i < dims(); ++i) {
            double v = a.row_value[i * l + j], ix = a.row_index[i * l + j];
            for (unsigned q = 0; q < L::width; ++q) {
                const double lv = L::lane(hv[i], q), li = L::lane(hx[i], q);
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

template <class L, bool normalize, unsigned D>
void multi_walk_kernel(const multi_walk_args& a) {
    multi_walk<L, normalize, D>(a).run();
}

template <class L, bool normalize>
constexpr auto multi_walks_of() {
    using kernel = void (*)(const multi_walk_args&);
    struct table {
        kernel k[multi_unrolled + 1];
    };
    return table{{&multi_walk_kernel<L, normalize, 0>, &multi_walk_kernel<L, normalize, 1>,
                  &multi_walk_kernel<L, normalize, 2>, &multi_walk_kernel<L, normalize, 3>,
                  &multi_walk_kernel<L, normalize, 4>, &multi_walk_kernel<L, normalize, 5>,
                  &multi_walk_kernel<L, normalize, 6>, &multi_walk_kernel<L, normalize, 7>,
                  &multi_walk_kernel<L, normalize, 8>}};
}

template <class L>
constexpr multi_kernel_set multi_kernel_set_of() {
    constexpr auto raw = multi_walks_of<L, false>(), z = multi_walks_of<L, true>();
    multi_kernel_set set{};
    for (unsigned D = 0; D <= multi_unrolled; ++D) {
        set.walk[0][D] = raw.k[D];
        set.walk[1][D] = z.k[D];
    }
    return set;
}

}  // namespace robust
