#pragma once

// The row walk every engine runs: rows of a pair matrix, each cell's dot product carried from
// the cell above-left along its diagonal (STOMP: Zhu et al., "Matrix Profile II", ICDM 2016):
//
//   qt(j, k) = fma(trail[k-1], trail_j, fma(lead[k-1], lead_j, qt(j-1, k-1)))
//
// The lead and trail streams and the row terms come from the policy (for plain dot products,
// the values entering and leaving the two windows). A cell without a cell above-left is seeded
// directly by the policy: every cell of the first row of a call, and a cell of column 0 whose
// diagonal starts there; so is every cell of a column the geometry marks as starting its
// diagonals again (such a column begins a tile of its own).
//
// The policy also turns a dot product into a pair's value and folds it: into the column's
// entry (every engine) and into the row's own running entry (the engines that serve both
// windows of a pair). Each column receives its rows in increasing order; a row's running entry
// is kept per lane and combined at the end of the row's visit to a tile, which only the strict
// keep rule of the folds makes irrelevant to the result.
//
// Layout of the walk: the columns are cut into tiles narrow enough for the tile's slices of
// every array a row reads to stay in the first-level cache. For one tile, every row of the call
// that reaches it, in increasing order; then the next tile. Rows that all span a whole tile are
// swept L::rows at a time: row j's dot products pass to row j + 1 in registers, moved up one
// lane, the column streams and statistics are read once for all of them, and each column's
// entry is loaded and stored once. Every cell still gets exactly its own operations.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/interrupt.hpp"
#include "walk/geometry.hpp"

namespace walk {

/// Whether a policy watches its tiles for pairs near zero (see row_walk::watched_tile).
template <class P, class = void>
struct watches_near : std::false_type {};
template <class P>
struct watches_near<P, std::void_t<decltype(P::watches_near)>>
    : std::bool_constant<P::watches_near> {};

/// Columns [k, k + n) of a row, n = L::width in a full block. Loads and stores of a partial
/// block touch nothing past its last column.
template <class L, bool full>
struct block {
    using vec = typename L::vec;
    std::uint64_t k;
    unsigned n;

    vec load(const double* p) const {
        if constexpr (full) {
            return L::load(p);
        } else {
            return L::load_n(p, n);
        }
    }
    void store(double* p, vec v) const {
        if constexpr (full) {
            L::store(p, v);
        } else {
            L::store_n(p, v, n);
        }
    }
    /// column[k .. k + n)
    vec at(const double* column) const { return load(column + k); }
    /// column[k - 1 .. k - 1 + n)
    vec before(const double* column) const { return load(column + (k - 1)); }
    void put(double* column, vec v) const { store(column + k, v); }
    /// `next` in this block's lanes, `kept` in lanes past its last column.
    vec within(vec next, vec kept) const {
        if constexpr (full) {
            return next;
        } else {
            return L::first_of(next, kept, n);
        }
    }
    /// A lane mask cleared past this block's last column.
    typename L::mask within(typename L::mask m) const {
        if constexpr (full) {
            return m;
        } else {
            return L::first_n(m, n);
        }
    }
};

/// Runs body(block) over the columns [begin, end): full blocks, then one partial block.
template <class L, class Body>
inline void for_blocks(std::uint64_t begin, std::uint64_t end, Body&& body) {
    std::uint64_t k = begin;
    for (; k + L::width <= end; k += L::width) body(block<L, true>{k, L::width});
    if (k < end) body(block<L, false>{k, static_cast<unsigned>(end - k)});
}

/// out[k] = sum over p = 0 .. m-1 of series[k+p] * query[p] for k in [begin, end), each term
/// fused into its column's sum, in increasing p from +0.0; out is indexed from column `col0`.
/// The m sweeps run a tile at a time, so the part of the row they add to stays in cache.
template <class L>
void direct_row(const double* series, const double* query, std::uint64_t m, std::uint64_t begin,
                std::uint64_t end, std::uint64_t tile, double* out, std::uint64_t col0) {
    for (std::uint64_t c0 = begin; c0 < end; c0 += tile) {
        const std::uint64_t c1 = end - c0 > tile ? c0 + tile : end;
        double* const row = out + (c0 - col0);  // row[i] is column c0 + i
        for_blocks<L>(c0, c1, [&](auto b) { b.store(row + (b.k - c0), L::splat(0.0)); });
        for (std::uint64_t p = 0; p < m; ++p) {
            const auto q = L::splat(query[p]);
            for_blocks<L>(c0, c1, [&](auto b) {
                double* const sum = row + (b.k - c0);
                b.store(sum, L::fma(b.at(series + p), q, b.load(sum)));
            });
        }
    }
}

/// Dot products of a row's cells from the cells above-left: the leading product added first,
/// the trailing one second, each fused.
template <class L, class Policy, class B>
[[gnu::always_inline]] inline typename L::vec step(const Policy& pol,
                                                   const typename Policy::row& row, const B& blk,
                                                   typename L::vec above_left) {
    return L::fma(blk.before(pol.trail), row.trail,
                  L::fma(blk.before(pol.lead), row.lead, above_left));
}

/// Row j's values in blk, folded into their columns and into the row's running entry.
template <class Policy, class B, class V>
[[gnu::always_inline]] inline void fold_cell(const Policy& pol, typename Policy::held& held,
                                             const B& blk, const V& value, std::uint64_t j) {
    pol.fold_columns(blk, j, &value, 1);
    pol.fold_row(held, blk, value, j);
}

/// Row j's cell at column k (0, or a column that starts its diagonals again), whose dot
/// product qt was summed directly, folded; returns qt.
template <class L, class Policy>
[[gnu::always_inline]] inline double fold_edge(const Policy& pol, const typename Policy::row& row,
                                               typename Policy::held& held, std::uint64_t j,
                                               std::uint64_t k, double qt) {
    fold_cell(pol, held, block<L, false>{k, 1}, L::splat(pol.edge_value(row, j, k, qt)), j);
    return qt;
}

/// The same, the dot product summed directly by the policy here.
template <class L, class Policy>
[[gnu::always_inline]] inline double edge_cell(const Policy& pol, const typename Policy::row& row,
                                               typename Policy::held& held, std::uint64_t j,
                                               std::uint64_t k) {
    return fold_edge<L>(pol, row, held, j, k, pol.edge(j, k));
}

/// One block of L::rows rows j, j + 1, ... swept together. Row 0 is carried from
/// `above_left`, row i from row i - 1 moved up one lane, its lane 0 from `before[i - 1]`'s
/// last lane; the last row's dot products are stored at `last_row`, every row's values folded,
/// and `before` left holding this block's dot products of the rows before the last.
template <class L, class Policy, class B>
[[gnu::always_inline]] inline void sweep_block(const Policy& pol, const typename Policy::row* rows,
                                               typename Policy::held* held, typename L::vec* before,
                                               const B& blk, std::uint64_t j,
                                               typename L::vec above_left, double* last_row) {
    constexpr unsigned R = L::rows;
    typename L::vec qt[R];
    qt[0] = step<L>(pol, rows[0], blk, above_left);
    for (unsigned i = 1; i < R; ++i) {
        qt[i] = step<L>(pol, rows[i], blk, L::shift_in(before[i - 1], qt[i - 1]));
    }
    blk.store(last_row, qt[R - 1]);
    typename L::vec values[R];
    for (unsigned i = 0; i < R; ++i) values[i] = pol.value(rows[i], blk, qt[i]);
    pol.fold_columns(blk, j, values, R);
    for (unsigned i = 0; i < R; ++i) pol.fold_row(held[i], blk, values[i], j + i);
    for (unsigned i = 0; i + 1 < R; ++i) before[i] = qt[i];
}

/// Row walk of one call: `Policy` supplies the streams, seeds, values and folds (see the
/// engines' policies for the members it needs).
template <class L, class Policy>
class row_walk {
    using vec = typename L::vec;
    using row_terms = typename Policy::row;
    using held_entry = typename Policy::held;
    static constexpr unsigned R = L::rows;

  public:
    row_walk(const Policy& policy, const geometry& g, std::uint64_t row_begin,
             std::uint64_t row_end, std::uint64_t tile, const walk_scratch& s,
             base::stop_flag* stop)
        : pol_(policy), g_(g), r_(row_begin), end_(row_end), tile_(tile), s_(s), stop_(stop) {}

    void run() {
        if (r_ >= end_) return;
        const std::uint64_t lo = first_column(g_, r_), hi = end_column(g_, end_ - 1);
        if (lo >= hi) return;
        if (!seed(lo, end_column(g_, r_))) return;
        for (std::uint64_t t0 = lo, t1; t0 < hi; t0 = t1) {
            t1 = tile_end(g_, t0, hi, tile_);
            if constexpr (watches_near<Policy>::value) {
                if (!watched_tile(t0, t1)) return;
            } else {
                if (!walk_tile(t0, t1)) return;
            }
        }
    }

  private:
    template <class, class>
    friend class row_walk;

    /// walk_tile for a policy that watches for pairs near zero: the kept values the tile can
    /// change are saved first, and when the policy finds one that came near zero, the tile is
    /// walked again from the same carried values by the policy's recorder, which gets the same
    /// values in every cell. Most tiles of most series have no such pair and cost two short
    /// copies and a comparison; in a series where many pairs come near zero most tiles have
    /// one, and once two tiles of a walk were walked again, the recorder walks the rest alone.
    bool watched_tile(std::uint64_t t0, std::uint64_t t1) {
        using recording_walk = row_walk<L, typename Policy::recorder>;
        if (walked_again_ >= 2) {
            return recording_walk(pol_.recording(), g_, r_, end_, tile_, s_, stop_)
                .walk_tile(t0, t1);
        }
        const std::uint64_t rows = end_ - r_;
        carried_before_.assign(s_.carried, s_.carried + rows);
        pol_.save_kept(t0, t1, r_, end_, kept_before_);
        if (!walk_tile(t0, t1)) return false;
        if (!pol_.came_near(t0, t1, r_, end_, kept_before_)) return true;
        ++walked_again_;
        std::copy(carried_before_.begin(), carried_before_.end(), s_.carried);
        return recording_walk(pol_.recording(), g_, r_, end_, tile_, s_, stop_).walk_tile(t0, t1);
    }

    std::uint64_t first(std::uint64_t j) const { return first_column(g_, j); }
    std::uint64_t end(std::uint64_t j) const { return end_column(g_, j); }
    double& carried(std::uint64_t j) { return s_.carried[j - r_]; }

    /// The first row's cells in [lo, seed_end), summed directly; false when the computation was
    /// stopped. A walk of one long row spends nearly all its time here, so the row is summed
    /// in pieces of whole tiles with a look for a stop after each; every cell is summed on its
    /// own, so the pieces change no bit.
    bool seed(std::uint64_t lo, std::uint64_t seed_end) {
        const std::uint64_t tiles = base::stop_flag::poll_work / (pol_.m * tile_) + 1;
        const std::uint64_t piece = tiles * tile_;
        for (std::uint64_t c0 = lo; c0 < seed_end; c0 += piece) {
            const std::uint64_t c1 = seed_end - c0 > piece ? c0 + piece : seed_end;
            pol_.seed_row(r_, c0, c1, tile_, s_.seed, s_.seed_col0);
            if (stop_ != nullptr && stop_->stop_requested()) return false;
        }
        return true;
    }

    // Tile rows: entry i of a tile row holds the row's value at column t0 - 1 + i. Entry 0 is
    // filled from `carried` just before the next row reads it. Invariant of `carried[j]`: row
    // j's value at the last column of the previous tile, for every row that had one there.

    /// Row j's dot product at column t0, which starts its diagonals: at column 0 from the
    /// policy, at a later column from the column summed for the tile (seed_column).
    double edge_at(std::uint64_t j, std::uint64_t t0) const {
        if constexpr (Policy::seeds_columns) {
            if (t0 > 0) return s_.column[j - r_];
        }
        return pol_.edge(j, t0);
    }

    /// Visits the rows that reach [t0, t1); false when the computation was stopped.
    bool walk_tile(std::uint64_t t0, std::uint64_t t1) {
        if constexpr (Policy::seeds_columns) {
            if (t0 > 0 && starts_diagonals(g_, t0)) {
                // The rows after the seeded one that hold column t0, summed side by side.
                std::uint64_t j1 = r_ + 1;
                while (j1 < end_ && first(j1) <= t0) ++j1;
                std::uint64_t j0 = r_ + 1;
                while (j0 < j1 && end(j0) <= t0) ++j0;
                pol_.seed_column(t0, j0, j1, tile_, s_.column + (j0 - r_));
            }
        }
        fold_seed_row(t0, t1);
        double* prev = s_.seed + (t0 - 1 - s_.seed_col0);  // the seeded row read as a tile row
        bool prev_is_seed = true;
        std::uint64_t j = r_ + 1;
        while (j < end_ && end(j) <= t0) ++j;  // rows of a band that ended before this tile
        if (j > r_ + 1) {
            prev = s_.tile_b;
            prev_is_seed = false;
        }
        double* cur = s_.tile_a;
        unsigned steps = 0;
        while (j < end_ && first(j) < t1) {
            if (!prev_is_seed) {
                // Row j - 1 hands its value at t0 - 1 to row j, and keeps its last one here.
                prev[0] = carried(j - 1);
                carried(j - 1) = prev[t1 - t0];
            }
            if (j + R <= end_ && first(j + R - 1) <= t0 && end(j) >= t1) {
                sweep(j, prev, cur, t0, t1);
                j += R;
            } else {
                single_row(j, prev, cur, t0, t1);
                ++j;
            }
            prev_is_seed = false;
            prev = cur;
            cur = cur == s_.tile_a ? s_.tile_b : s_.tile_a;
            if (++steps % 16 == 0 && stop_ != nullptr && stop_->stop_requested()) return false;
        }
        if (!prev_is_seed) carried(j - 1) = prev[t1 - t0];
        return stop_ == nullptr || !stop_->stop_requested();
    }

    /// The seeded row's cells in [t0, t1), folded.
    void fold_seed_row(std::uint64_t t0, std::uint64_t t1) {
        const std::uint64_t a = first(r_) > t0 ? first(r_) : t0;
        const std::uint64_t b = end(r_) < t1 ? end(r_) : t1;
        if (a >= b) return;
        const row_terms row = pol_.enter(r_);
        held_entry held = pol_.row_start(r_);
        const double* const seed = s_.seed + (a - s_.seed_col0);  // seed[i] is column a + i
        for_blocks<L>(a, b, [&](auto blk) {
            fold_cell(pol_, held, blk, pol_.value(row, blk, blk.load(seed + (blk.k - a))), r_);
        });
        pol_.row_finish(r_, held);
    }

    /// Row j over its columns in [t0, t1), from row j - 1 in `prev` into `cur`.
    void single_row(std::uint64_t j, const double* prev, double* cur, std::uint64_t t0,
                    std::uint64_t t1) {
        const Policy pol = pol_;
        std::uint64_t a = first(j) > t0 ? first(j) : t0;
        const std::uint64_t b = end(j) < t1 ? end(j) : t1;
        const row_terms row = pol.enter(j);
        held_entry held = pol.row_start(j);
        if (a == t0 && starts_diagonals(g_, a)) {
            cur[1] = fold_edge<L>(pol, row, held, j, a, edge_at(j, a));
            ++a;
        }
        const double* const in = prev + (a - t0);  // row j - 1 at columns a - 1, ...
        double* const out = cur + (a - t0) + 1;    // row j at columns a, ...
        for_blocks<L>(a, b, [&](auto blk) {
            const std::uint64_t i = blk.k - a;
            const vec qt = step<L>(pol, row, blk, blk.load(in + i));
            blk.store(out + i, qt);
            fold_cell(pol, held, blk, pol.value(row, blk, qt), j);
        });
        pol.row_finish(j, held);
    }

    /// Rows j .. j + R - 1, all spanning [t0, t1), in one sweep. Row i of the sweep takes its
    /// dot products at columns k - 1 from row i - 1 moved up one lane; the values at a block's
    /// first column come from the previous block's last lane (at the tile's first column: the
    /// carried values, or the diagonals seeded in the tile's first column).
    void sweep(std::uint64_t j, const double* prev, double* cur, std::uint64_t t0,
               std::uint64_t t1) {
        // A copy of the policy's pointers, so the stores of the loop (which may alias anything)
        // do not make the compiler read them again for every block.
        const Policy pol = pol_;
        row_terms rows[R];
        held_entry held[R];
        vec before[R];  // per row: its values at the previous block, lane width-1 at column k-1
        for (unsigned i = 0; i < R; ++i) {
            rows[i] = pol.enter(j + i);
            held[i] = pol.row_start(j + i);
        }
        std::uint64_t a = t0;
        if (starts_diagonals(g_, t0)) {  // every row's cell at t0 starts its diagonal
            const block<L, false> blk{t0, 1};
            vec values[R];
            for (unsigned i = 0; i < R; ++i) {
                const double qt = edge_at(j + i, t0);
                before[i] = L::splat(qt);
                values[i] = L::splat(pol.edge_value(rows[i], j + i, t0, qt));
            }
            cur[1] = L::lane(before[R - 1], 0);
            pol.fold_columns(blk, j, values, R);
            for (unsigned i = 0; i < R; ++i) pol.fold_row(held[i], blk, values[i], j + i);
            a = t0 + 1;
        } else {
            for (unsigned i = 0; i + 1 < R; ++i) before[i] = L::splat(carried(j + i));
        }
        unsigned last = L::width;  // lanes of the last block walked
        for_blocks<L>(a, t1, [&](auto blk) {
            const std::uint64_t i0 = blk.k - t0;
            sweep_block<L>(pol, rows, held, before, blk, j, blk.load(prev + i0), cur + i0 + 1);
            last = blk.n;
        });
        for (unsigned i = 0; i + 1 < R; ++i) carried(j + i) = L::lane(before[i], last - 1);
        for (unsigned i = 0; i < R; ++i) pol.row_finish(j + i, held[i]);
    }

    const Policy pol_;
    const geometry g_;
    const std::uint64_t r_, end_, tile_;
    walk_scratch s_;
    base::stop_flag* const stop_;
    std::vector<double> carried_before_, kept_before_;  // watched_tile's copies
    unsigned walked_again_ = 0;                          // tiles watched_tile walked twice
};

/// Walks rows [row_begin, row_end) of g with the given policy, tile width and scratch.
template <class L, class Policy>
void walk_rows(const Policy& policy, const geometry& g, std::uint64_t row_begin,
               std::uint64_t row_end, std::uint64_t tile, double* scratch, base::stop_flag* stop) {
    if (row_begin >= row_end) return;
    row_walk<L, Policy>(policy, g, row_begin, row_end, tile,
                        walk_scratch_at(scratch, g, row_begin, row_end, tile), stop)
        .run();
}

}  // namespace walk
