#pragma once

// The multidimensional self-join's walk, for one instruction set's lanes L (see multi.hpp).
//
// Per dimension t, the centred dot products of a pair (j, k) are carried down the diagonal
// k - j exactly as the one-dimensional engine carries them:
//
//   c_t(j, k) = fma(df_t[k-1], dg_t[j-1], fma(dg_t[k-1], df_t[j-1], c_t(j-1, k-1)))
//
// summed directly at the walk's first row, at the rows and columns of the dimension's seed
// windows (seeds.hpp); a row that sums none directly carries them in the pass that ranks them,
// so that each is read once. Each becomes the dimension's distance, z-normalized
// sqrt(2m (1 - r)) with r = (scale_j scale_k) c, raw sqrt(s2_j + s2_k + m e^2 - 2c); a constant
// window is at 0 from another constant one and at sqrt(m) from the rest, a window with a missing
// value at +inf from all. The d distances of the pair are ranked (the fixed dimensions first,
// in their order, the others sorted by a sorting network, largest first for discords, missing
// ones last either way) and their running sums S_0, ..., S_{d-1} are folded: S_i into entry i
// of the column's and of the row's profile, kept by minimum.
//
// z-normalized, the walk ranks the squared distances 2m (1 - r): the square root is monotone,
// so the roots of the ranked squares are the ranked distances, bit for bit. Few pairs improve
// any entry, so the roots are taken only for a block of pairs where one might: first the
// running sums are bounded from below by sums of roots read off the bits (root_below), and the
// block is passed over when every bound exceeds what its entry could still accept.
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

/// The constant of root_below.
inline constexpr std::uint64_t root_below_bits = 0x1FF6A09CFC755564;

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

/// A lower bound of sqrt(s) for s >= 0 read off the bits of s: half of them plus a constant.
/// Between the points where the exponent of s or of the result steps, this is linear in s and
/// sqrt is concave, so it lies below sqrt(s) wherever it does at those points; the constant is
/// the largest that keeps it at most (1 - 2^-20) sqrt(s) for every normal s (within 8%), so that
/// a rounded sum of fewer than 2^30 of them stays at most the rounded sum of the rounded roots.
/// For s below the least normal double (0 included) it may exceed sqrt(s), by less than 2^-510;
/// +inf gives about 1.3e154.
template <class L>
[[gnu::always_inline]] inline typename L::vec root_below(typename L::vec s) {
    return L::half_bits_plus(s, root_below_bits);
}

/// The walk for d = D dimensions none of them fixed, its ranking unrolled into registers; or,
/// with D = 0, for any d, the ranking through memory by the caller's comparators.
template <class L, bool normalize, unsigned D>
struct multi_walk {
    using vec = typename L::vec;
    using mask = typename L::mask;
    static constexpr double inf = std::numeric_limits<double>::infinity();

    const multi_walk_args& a;
    const double len;  // m
    const bool discords;
    const bool gaps;  // some dimension has a window with a missing value
    // Profiles (not discords) of dimensions with neither a missing value nor (z-normalized) a
    // constant window: every key is a distance (or its square) as it is, never negative.
    const bool plain;
    const double slack;  // d 2^-508: how far a bound may pass an entry it could still improve
    double* diag;        // dimension t's dot products: diag[t * tile + (delta - da)]
    // What the keys read of the current row j, per dimension (scale NaN: a missing value), and
    // where they read the columns' terms: col_x[delta] is window j + delta's x.
    struct row_terms {
        double scale, hi, lo, flat, unit;  // flat: 1 for a constant window, else 0
        bool gaps;                         // some window of the dimension has a missing value
        const double *col_scale, *col_hi, *col_lo;
        const double* col_flat;  // null where the dimension has no constant window
        // What carries row j - 1's dot products to row j: df[j - 1], dg[j - 1], and the columns'
        // col_df[delta] = df[j + delta - 1], col_dg likewise.
        double df, dg;
        const double *col_df, *col_dg;
    };
    static_assert(sizeof(row_terms) <= multi_row_terms_size * sizeof(double));
    // What a row's pass reads in every block, held apart from the walk's own members: the
    // stores of a block may alias anything the walk points to, which would make the loop read
    // those again for each dimension of each block.
    struct frame {
        double m, slack;
        std::uint64_t l, tile;
        const double* entries;  // entries[i * l + delta]: column window j + delta's entry i
    };
    row_terms* row;
    // The generic walk's ranked values and the row's running entries and bars, per dimension.
    vec *ranked, *held, *held_ix, *held_bar;

    // Everything lives in the caller's scratch: a container of vectors here would be a shared
    // library function compiled for this unit's instruction set.
    explicit multi_walk(const multi_walk_args& args)
        : a(args),
          len(static_cast<double>(args.m)),
          discords(args.discords),
          gaps(std::any_of(args.dims, args.dims + args.d,
                           [](const multi_dimension& t) { return t.gaps; })),
          plain(!args.discords && !gaps &&
                std::none_of(args.dims, args.dims + args.d,
                             [](const multi_dimension& t) { return t.flat != nullptr; })),
          slack(static_cast<double>(args.d) * 0x1p-508),
          diag(args.scratch) {
        auto at = reinterpret_cast<std::uintptr_t>(diag + args.d * args.tile);
        at = (at + 63) & ~std::uintptr_t{63};  // vectors aligned for their loads
        ranked = reinterpret_cast<vec*>(at);
        held = ranked + args.d;
        held_ix = held + args.d;
        held_bar = held_ix + args.d;
        row = reinterpret_cast<row_terms*>(held_bar + args.d);
    }

    std::uint64_t dims() const {
        if constexpr (D > 0) {
            return D;
        } else {
            return a.d;
        }
    }

    void run() {
        const std::uint64_t l = a.l, r = a.row_begin, lo = a.diag_begin;
        if (r >= a.row_end || r + lo >= l) return;
        for (std::uint64_t db = std::min(l - r, a.diag_end); db > lo;) {
            const std::uint64_t da = db - lo > a.tile ? db - a.tile : lo;
            std::uint64_t steps = 0;
            for (std::uint64_t j = r; j < a.row_end && j + da < l; ++j) {
                const std::uint64_t de = std::min(db, l - j);  // row j's diagonals: [da, de)
                const bool carried = j != r && carries(j, da, de);
                if (!carried) {
                    for (std::uint64_t t = 0; t < dims(); ++t) advance(t, j, da, de, j == r);
                }
                fold_row(j, da, de, carried);
                if (++steps % 16 == 0 && a.stop != nullptr && a.stop->stop_requested()) return;
            }
            db = da;
        }
    }

    /// Whether every dimension carries all of row j's dot products on diagonals [da, de) from
    /// row j - 1's: none of them starts its diagonals again at the row or at one of its columns.
    /// Such a row computes them in the same pass that ranks them.
    bool carries(std::uint64_t j, std::uint64_t da, std::uint64_t de) const {
        const std::uint64_t* const before = a.seeds_before;
        return before[j + 1] == before[j] && before[j + de] == before[j + da];
    }

    /// Dimension t's dot products of row j on diagonals [da, de), from row j - 1's, for a row
    /// that does not carry them in its ranking pass (see carries).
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

    /// The dot products of row j's block b in the dimension whose terms are w and whose
    /// products are c[delta]: carried from row j - 1's (and kept for row j + 1), or as advance
    /// left them.
    template <bool carry, class B>
    [[gnu::always_inline]] vec dot(const row_terms& w, const B& b, double* c) const {
        if constexpr (carry) {
            const vec next = L::fma(b.at(w.col_df), L::splat(w.dg),
                                    L::fma(b.at(w.col_dg), L::splat(w.df), b.at(c)));
            b.put(c, next);
            return next;
        } else {
            return b.at(c);
        }
    }

    /// A dimension's sort keys in block b of the row whose terms are w, from the pairs' dot
    /// products c: the distance (z-normalized, its square), negated for discords, +inf where
    /// missing (a missing value's NaN scale carries through to the key).
    template <bool plain, class B>
    [[gnu::always_inline]] vec key(const row_terms& w, const B& b, vec c, double len) const {
        vec d;
        if constexpr (normalize) {
            const vec r = L::mul(L::mul(L::splat(w.scale), b.at(w.col_scale)), c);
            d = L::max(L::splat(0.0), L::fma(L::splat(-2.0 * len), r, L::splat(2.0 * len)));
            if (!plain && w.col_flat != nullptr) {
                // Constant windows have fixed distances: 0 between two, sqrt(m) to the rest.
                const mask flat = L::greater(b.at(w.col_flat), L::splat(0.0));
                if (w.flat > 0.0) {
                    // Times 0 keeps a missing column's NaN (its scale), which becomes +inf.
                    d = L::add(L::select(flat, L::splat(0.0), L::splat(len)),
                               L::mul(b.at(w.col_scale), L::splat(0.0)));
                } else if (!std::isnan(w.scale)) {
                    d = L::select(flat, L::splat(len), d);
                }
            }
        } else {
            const vec e = L::add(L::sub(L::splat(w.hi), b.at(w.col_hi)),
                                 L::sub(L::splat(w.lo), b.at(w.col_lo)));
            const vec s2 = L::add(L::splat(w.scale), b.at(w.col_scale));
            const vec spread = L::fma(L::mul(L::splat(len), e), e, s2);
            const vec d2 = L::fma(L::splat(-2.0), c, spread);
            d = L::mul(L::sqrt(L::max(L::splat(0.0), d2)), L::splat(w.unit));
        }
        if constexpr (!plain) {
            if (discords) d = L::sub(L::splat(0.0), d);
            // min(x, inf) is inf where x is NaN: a missing value on either side.
            if (w.gaps) d = L::min(d, L::splat(inf));
        }
        return d;
    }

    /// Row j's pairs on diagonals [da, de): distances ranked, running sums folded; the dot
    /// products carried here when `carried`, else as advance left them.
    void fold_row(std::uint64_t j, std::uint64_t da, std::uint64_t de, bool carried) {
        if (plain) {
            carried ? pass<true, true>(j, da, de) : pass<false, true>(j, da, de);
        } else {
            carried ? pass<true, false>(j, da, de) : pass<false, false>(j, da, de);
        }
    }

    /// Dimension t's terms of row j; the carried ones read when `carry`.
    row_terms terms_of(std::uint64_t t, std::uint64_t j, bool carry) const {
        const multi_dimension& dim = a.dims[t];
        const side& s = dim.s;
        const double* const flat = dim.flat;
        const std::uint64_t before = carry ? j - 1 : j;  // row j - 1, when it is read
        return {s.scale[j],    s.mu_hi[j],
                s.mu_lo[j],    flat != nullptr ? flat[j] : 0.0,
                dim.unit,      dim.gaps,
                s.scale + j,   s.mu_hi + j,
                s.mu_lo + j,   flat != nullptr ? flat + j : nullptr,
                s.df[before],  s.dg[before],
                s.df + before, s.dg + before};
    }

    /// The ranking of one block's keys u: the fixed dimensions as they are, the others sorted.
    [[gnu::always_inline]] void rank(vec* u) const {
        if constexpr (D > 0) {
            constexpr sorting_network<D> net{};
#pragma GCC unroll 64
            for (unsigned q = 0; q < net.count; ++q) {
                const vec x = u[net.a[q]], y = u[net.b[q]];
                u[net.a[q]] = L::min(x, y);
                u[net.b[q]] = L::max(x, y);
            }
        } else {
            for (std::uint64_t q = 0; q < a.comparators; ++q) {
                const std::uint64_t x = a.network[2 * q], y = a.network[2 * q + 1];
                const vec lo = L::min(u[x], u[y]), hi = L::max(u[x], u[y]);
                u[x] = lo;
                u[y] = hi;
            }
        }
    }

    /// fold_row's pass over the blocks.
    template <bool carry, bool plain>
    void pass(std::uint64_t j, std::uint64_t da, std::uint64_t de) {
        const frame f{len, slack, a.l, a.tile, a.col_bound + j};
        double* const c = diag - da;  // dimension t's c[delta] at c[t * tile + delta]
        if constexpr (D > 0) {
            row_terms w[D];
            for (unsigned t = 0; t < D; ++t) w[t] = terms_of(t, j, carry);
            vec hv[D], hx[D], bar[D];
            start_row(j, hv, hx, bar);
            walk::for_blocks<L>(da, de, [&](auto b) {
                vec u[D];
#pragma GCC unroll 16
                for (unsigned t = 0; t < D; ++t) {
                    u[t] = key<plain>(w[t], b, dot<carry>(w[t], b, c + t * f.tile), f.m);
                }
                rank(u);
                fold_block<plain>(f, j, b, u, hv, hx, bar);
            });
            finish_row(j, hv, hx);
        } else {
            vec* const u = ranked;
            for (std::uint64_t t = 0; t < a.d; ++t) row[t] = terms_of(t, j, carry);
            start_row(j, held, held_ix, held_bar);
            walk::for_blocks<L>(da, de, [&](auto b) {
                for (std::uint64_t t = 0; t < a.d; ++t) {
                    u[t] = key<plain>(row[t], b, dot<carry>(row[t], b, c + t * f.tile), f.m);
                }
                rank(u);
                fold_block<plain>(f, j, b, u, held, held_ix, held_bar);
            });
            finish_row(j, held, held_ix);
        }
    }

    /// Row j's running entries (hv, hx) empty, its bars at its kept entries or their bounds.
    void start_row(std::uint64_t j, vec* hv, vec* hx, vec* bar) const {
        for (std::uint64_t i = 0; i < dims(); ++i) {
            const double kept = a.row_value[i * a.l + j];
            hv[i] = L::splat(walk::initial_value(false));
            hx[i] = L::splat(-1.0);
            bar[i] = L::splat(a.bound != nullptr ? std::min(kept, a.bound[i * a.l + j]) : kept);
        }
    }

    /// Row j's block b of ranked keys u folded: their distances' running sums into the entries.
    ///
    /// Bar i holds the least of the row's kept entry i (as the row's visit to the tile found it),
    /// its bound and its running entries i. A sum above the bar cannot become the row's entry: a
    /// lane keeps only a sum below its running entry, a lane's entry above the kept one loses to
    /// it when the lanes combine, and one above the bound loses to the pair that gave the bound,
    /// which is folded where it lies (its sum is below every bar and entry bound of its own).
    /// Passing over such a pair may leave a lane's entry higher than folding it would, but only
    /// where that entry loses anyway. Likewise a sum above the column's bound (the least of its
    /// entry and its bound) either leaves the column as it is or loses to the bound's pair when
    /// the walks' entries merge. So a block is passed over when each of its sums exceeds the
    /// larger of the column's bound and the bar, and the profile stays what folding every pair
    /// makes it.
    template <bool plain, class B>
    [[gnu::always_inline]] void fold_block(const frame& f, std::uint64_t j, const B& b, vec* u,
                                           vec* hv, vec* hx, vec* bar) const {
        if constexpr (normalize) {
            if constexpr (plain) {
                if (!may_improve<false, false>(f, b, u, bar)) return;
            } else if (gaps ? !may_improve<true, true>(f, b, u, bar)
                            : !may_improve<false, true>(f, b, u, bar)) {
                return;
            }
        }
        for (std::uint64_t i = 0; i < dims(); ++i) u[i] = distance<plain>(u[i]);
        fold_sums(j, b, u, hv, hx);
        if constexpr (normalize) {
            for (std::uint64_t i = 0; i < dims(); ++i) bar[i] = L::min(bar[i], hv[i]);
        }
    }

    /// Whether in block b a lower bound of some running sum of the ranked squared distances u
    /// is at most the larger of its column's bound and its bar (see fold_block). `negated`: the
    /// keys may be negated squares (discords), read by their magnitude.
    ///
    /// The bound of S_i, low_i, sums root_below of the keys: at most S_i + (i + 1) 2^-510, so a
    /// pair whose low_i exceeds the bar or entry by more than d 2^-508 cannot improve it. Where
    /// some dimension has a missing value (`gaps`), low_i passes 2^500 exactly where S_i is
    /// +inf, which improves nothing: the bar and entry are capped there, so that an entry still
    /// empty (the largest double) does not let such a pair through.
    template <bool gaps, bool negated, class B>
    [[gnu::always_inline]] bool may_improve(const frame& f, const B& b, const vec* u,
                                            const vec* bar) const {
        vec low = L::splat(0.0);
        vec gap = L::splat(inf);  // the least of low_i - max(entry, bar)
        for (std::uint64_t i = 0; i < dims(); ++i) {
            const vec below = root_below<L>(negated ? L::abs(u[i]) : u[i]);
            low = i == 0 ? below : L::add(low, below);
            vec most = L::max(b.at(f.entries + i * f.l), bar[i]);
            if constexpr (gaps) most = L::min(most, L::splat(0x1p500));
            gap = L::min(gap, L::sub(low, most));
        }
        return L::any(b.within(L::at_most(gap, L::splat(f.slack))));
    }

    /// A pair's distance in one dimension from its ranked key, +inf where missing.
    template <bool plain>
    vec distance(vec u) const {
        if constexpr (normalize) {
            return L::sqrt(plain ? u : L::abs(u));
        } else if (!plain && discords) {
            return L::select(L::less(u, L::splat(inf)), L::sub(L::splat(0.0), u), u);
        } else {
            return u;
        }
    }

    /// The running sums of the ranked distances u of row j's block b, folded into the columns'
    /// entries (window k = j + delta, from the earlier window j) and the row's (hv, hx).
    template <class B>
    [[gnu::always_inline]] void fold_sums(std::uint64_t j, const B& b, const vec* u, vec* hv,
                                          vec* hx) const {
        const std::uint64_t l = a.l;
        const vec from_row = L::splat(static_cast<double>(j));
        const vec k = L::iota(static_cast<double>(j + b.k));
        vec sum = L::splat(0.0);
        for (std::uint64_t i = 0; i < dims(); ++i) {
            const vec v = u[i];
            sum = i == 0 ? v : L::add(sum, v);
            double* const col = a.col_value + i * l + j;  // col[delta] is window k's entry
            const vec kept = b.at(col);
            const mask wins = b.within(L::less(sum, kept));
            if (L::any(wins)) {
                double* const from = a.col_index + i * l + j;
                b.put(col, L::select(wins, sum, kept));
                b.put(from, L::select(wins, from_row, b.at(from)));
                if constexpr (normalize) {
                    double* const bound = a.col_bound + i * l + j;
                    b.put(bound, L::select(wins, L::min(sum, b.at(bound)), b.at(bound)));
                }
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
            // Only a lane at most the kept value can replace it.
            if (!L::any(L::at_most(hv[i], L::splat(v)))) continue;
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
