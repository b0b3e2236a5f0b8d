#pragma once

// The pair policies of the profile engine, for the row walk (walk/row_walk.hpp).
//
// Centred dot products carried along the diagonals by differences of nearby values only:
//
//   c(j, k) = c(j-1, k-1) + df_col[k-1] dg_row[j-1] + dg_col[k-1] df_row[j-1]
//
// and seeded by direct sums of centred values at the first row of a walk (rows on a fixed grid,
// and the rows of seed windows), at column 0 (a diagonal's first cell) and at the columns of
// seed windows (see seeds.hpp):
//
//   z-normalized: r(j, k)  = (scale_j scale_k) c,  the Pearson correlation (scale = 1 / norm;
//                 0 for a constant window, NaN for one with a missing value); larger is closer
//   raw:          d2(j, k) = (s2_j + s2_k) + m e^2 - 2c,  e = mu_j - mu_k from both parts of the
//                 means; smaller is closer
//
// A NaN value never enters anything kept, so a window with a missing value is nobody's
// neighbour. A value replaces the kept one only when strictly better: each column receives its
// rows in increasing order and each row its columns, so among equal values the lowest index
// stays; across lanes and private profiles ties go to the lowest index explicitly.
//
// Without indices a walk can still keep the pairs near zero (fold_targets::near_value), whose
// distances the finish sums again, at no cost to the walk's loop: a watching walk folds as one
// without indices, and after each tile compares the kept values the tile could change with
// those before it. Only when one came through a gate that every pair within `cancelling` of zero
// passes (rare in most series) is the tile walked again by a recording policy, which computes
// the same values (keeping them again changes nothing) and keeps for each window, like an index,
// its best pair through the gate. A window's nearest pair, the first of its value to arrive,
// changed its kept value in its tile, so it is recorded. The gate is looser than the finish's test,
// so rounding cannot leave a near pair out: z-normalized r > 1 - 2 cancelling; raw d2 < 4
// cancelling s2 of either window. (A raw pair within the finish's line has d2 < cancelling (s2_j +
// s2_k + m e^2) with m e^2 <= d2 and sqrt(s2_j) <= sqrt(s2_k) + d, so d2 < 2.1 cancelling s2_k, and
// the same for s2_j.)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "robust/centred_kernels.hpp"
#include "robust/kept.hpp"
#include "walk/keep.hpp"
#include "walk/row_walk.hpp"

namespace robust {

/// What a walk without indices does with the pairs near zero (fold_targets::near_value):
/// nothing; watches its tiles for them; records them (a watched tile walked again).
enum class near_pairs { ignored, watched, recorded };

template <class L, bool normalize, bool indexed, bool rows_kept,
          near_pairs near = near_pairs::ignored>
struct centred_pairs : walk::strict_keep<L, normalize> {
    /// Seed windows' columns start diagonals too (see seed_column).
    static constexpr bool seeds_columns = true;
    /// The walk checks each tile with came_near and walks it again with a `recorder`.
    static constexpr bool watches_near = near == near_pairs::watched;
    using recorder = centred_pairs<L, normalize, false, rows_kept, near_pairs::recorded>;
    using vec = typename L::vec;
    using mask = typename L::mask;
    using walk::strict_keep<L, normalize>::better;
    using walk::strict_keep<L, normalize>::keep;

    side rows, cols;
    std::uint64_t m;
    fold_targets out;
    const double* lead;   // cols.dg: lead[k-1] pairs with the row's df
    const double* trail;  // cols.df: trail[k-1] pairs with the row's dg

    centred_pairs(const walk_args& a) : centred_pairs(a.rows, a.cols, a.m, a.out) {}
    centred_pairs(const side& rows, const side& cols, std::uint64_t m, const fold_targets& out)
        : rows(rows), cols(cols), m(m), out(out), lead(cols.dg), trail(cols.df) {}

    /// The policy that walks a watched tile again, recording its pairs near zero.
    recorder recording() const { return recorder(rows, cols, m, out); }

    /// The kept values that a tile of columns [t0, t1) and rows [r0, r1) can change, into
    /// `saved`.
    void save_kept(std::uint64_t t0, std::uint64_t t1, std::uint64_t r0, std::uint64_t r1,
                   std::vector<double>& saved) const {
        saved.assign(out.col_value + t0, out.col_value + t1);
        if constexpr (rows_kept) saved.insert(saved.end(), out.row_value + r0, out.row_value + r1);
    }

    /// Whether one of the values save_kept saved changed to one through its window's gate.
    bool came_near(std::uint64_t t0, std::uint64_t t1, std::uint64_t r0, std::uint64_t r1,
                   const std::vector<double>& saved) const {
        const double* was = saved.data();
        for (std::uint64_t k = t0; k < t1; ++k, ++was) {
            const double v = out.col_value[k];
            if (v != *was && walk::better(v, gate_of(cols, k), normalize)) return true;
        }
        if constexpr (rows_kept) {
            for (std::uint64_t j = r0; j < r1; ++j, ++was) {
                const double v = out.row_value[j];
                if (v != *was && walk::better(v, gate_of(rows, j), normalize)) return true;
            }
        }
        return false;
    }

    /// The gate of window k of one side.
    static double gate_of(const side& s, std::uint64_t k) {
        return normalize ? 1.0 - 2.0 * cancelling : 4.0 * cancelling * s.scale[k];
    }

    struct row {
        vec lead, trail;
        vec scale;
        vec mu_hi, mu_lo;  // raw only
    };
    struct held_plain {
        vec v, ix;
    };
    struct held_recording {
        vec v, ix;
        vec near_v, near_ix;  // the row's record of pairs near zero, lane by lane
    };
    using held = std::conditional_t<near == near_pairs::recorded, held_recording, held_plain>;

    row enter(std::uint64_t j) const {
        row w;
        w.lead = L::splat(j > 0 ? rows.df[j - 1] : 0.0);
        w.trail = L::splat(j > 0 ? rows.dg[j - 1] : 0.0);
        w.scale = L::splat(rows.scale[j]);
        if constexpr (!normalize) {
            w.mu_hi = L::splat(rows.mu_hi[j]);
            w.mu_lo = L::splat(rows.mu_lo[j]);
        }
        return w;
    }

    template <class B>
    vec value(const row& w, const B& blk, vec c) const {
        if constexpr (normalize) {
            return L::mul(L::mul(w.scale, blk.at(cols.scale)), c);
        } else {
            const vec e =
                L::add(L::sub(w.mu_hi, blk.at(cols.mu_hi)), L::sub(w.mu_lo, blk.at(cols.mu_lo)));
            const vec s2 = L::add(w.scale, blk.at(cols.scale));
            const vec spread = L::fma(L::mul(L::splat(static_cast<double>(m)), e), e, s2);
            return L::fma(L::splat(-2.0), c, spread);
        }
    }

    template <class B>
    void fold_columns(const B& blk, std::uint64_t j, const vec* values, unsigned count) const {
        const vec kept = blk.at(out.col_value);
        vec best = kept;
        for (unsigned i = 0; i < count; ++i) best = keep(best, values[i]);
        if constexpr (indexed) {
            // Most blocks improve no column once a few rows have passed: only then find which
            // row did it, the first that beats the value before it.
            if (!L::any(blk.within(better(best, kept)))) return;
            vec from = blk.at(out.col_index), running = kept;
            for (unsigned i = 0; i < count; ++i) {
                const mask wins = better(values[i], running);
                running = L::select(wins, values[i], running);
                from = L::select(wins, L::splat(static_cast<double>(j + i)), from);
            }
            blk.put(out.col_index, from);
        } else if constexpr (near == near_pairs::recorded) {
            record_columns(blk, j, values, count);
        }
        blk.put(out.col_value, best);
    }

    /// Per column of block b, the value a pair must beat to be recorded (gate_of).
    template <class B>
    vec near_gate(const B& b) const {
        if constexpr (normalize) {
            return L::splat(1.0 - 2.0 * cancelling);
        } else {
            return L::mul(L::splat(4.0 * cancelling), b.at(cols.scale));
        }
    }

    /// The rows' values through the gate that beat their columns' records, recorded: rows in
    /// increasing order, so ties stay with the lower row. (A window's pairs come in increasing
    /// order of the other window: its column's rows, then its own row's columns; so the strict
    /// rule leaves the lowest index among equals here too.)
    template <class B>
    void record_columns(const B& blk, std::uint64_t j, const vec* values, unsigned count) const {
        const vec was = blk.at(out.near_value);
        const vec bar = keep(was, near_gate(blk));
        vec top = bar;
        for (unsigned i = 0; i < count; ++i) top = keep(top, values[i]);
        if (!L::any(blk.within(better(top, bar)))) return;
        vec running = bar, from = blk.at(out.near_index);
        for (unsigned i = 0; i < count; ++i) {
            const mask wins = better(values[i], running);
            running = L::select(wins, values[i], running);
            from = L::select(wins, L::splat(static_cast<double>(j + i)), from);
        }
        blk.put(out.near_value, L::select(better(running, bar), running, was));
        blk.put(out.near_index, from);
    }

    held row_start(std::uint64_t j) const {
        if constexpr (rows_kept && near == near_pairs::recorded) {
            return {L::splat(out.row_value[j]), L::splat(0.0), L::splat(out.near_row_value[j]),
                    L::splat(out.near_row_index[j])};
        } else if constexpr (rows_kept) {
            return {L::splat(out.row_value[j]), L::splat(indexed ? out.row_index[j] : 0.0)};
        } else if constexpr (near == near_pairs::recorded) {
            return held{};
        } else {
            return {L::splat(0.0), L::splat(0.0)};
        }
    }

    template <class B>
    void fold_row(held& h, const B& blk, vec value, std::uint64_t) const {
        if constexpr (rows_kept && indexed) {
            const mask wins = blk.within(better(value, h.v));
            if (!L::any(wins)) return;  // the common case once the row has seen some columns
            h.v = L::select(wins, value, h.v);
            h.ix = L::select(wins, L::iota(static_cast<double>(blk.k)), h.ix);
        } else if constexpr (rows_kept) {
            h.v = blk.within(keep(h.v, value), h.v);
            if constexpr (near == near_pairs::recorded) {
                const mask wins = blk.within(better(value, keep(h.near_v, near_gate(blk))));
                if (!L::any(wins)) return;
                h.near_v = L::select(wins, value, h.near_v);
                h.near_ix = L::select(wins, L::iota(static_cast<double>(blk.k)), h.near_ix);
            }
        }
    }

    void row_finish(std::uint64_t j, const held& h) const {
        if constexpr (rows_kept) {
            double v = out.row_value[j];
            double ix = indexed ? out.row_index[j] : 0.0;
            for (unsigned i = 0; i < L::width; ++i) {
                const double lv = L::lane(h.v, i), li = L::lane(h.ix, i);
                if (indexed ? walk::replaces(lv, li, v, ix, normalize)
                            : walk::better(lv, v, normalize)) {
                    v = lv;
                    ix = li;
                }
            }
            out.row_value[j] = v;
            if constexpr (indexed) out.row_index[j] = ix;
            if constexpr (near == near_pairs::recorded) {
                for (unsigned i = 0; i < L::width; ++i) {
                    const double lv = L::lane(h.near_v, i), li = L::lane(h.near_ix, i);
                    double& was = out.near_row_value[j];
                    if (walk::replaces(lv, li, was, out.near_row_index[j], normalize)) {
                        was = lv;
                        out.near_row_index[j] = li;
                    }
                }
            }
        }
    }

    /// Row r's centred dot products with the windows of its columns, summed directly: for each
    /// column, the products of the two windows' centred values fused into a sum in order.
    void seed_row(std::uint64_t r, std::uint64_t begin, std::uint64_t end, std::uint64_t tile,
                  double* out_row, std::uint64_t col0) const {
        if (seed_narrow(r, begin, end, out_row + (begin - col0))) return;
        const double hi = rows.mu_hi[r], lo = rows.mu_lo[r];
        for (std::uint64_t c0 = begin; c0 < end; c0 += tile) {
            const std::uint64_t c1 = end - c0 > tile ? c0 + tile : end;
            double* const sums = out_row + (c0 - col0);  // sums[i] is column c0 + i
            walk::for_blocks<L>(c0, c1, [&](auto b) { b.store(sums + (b.k - c0), L::splat(0.0)); });
            for (std::uint64_t p = 0; p < m; ++p) {
                const vec a = L::splat((rows.x[r + p] - hi) - lo);
                walk::for_blocks<L>(c0, c1, [&](auto b) {
                    double* const sum = sums + (b.k - c0);
                    const vec v =
                        L::sub(L::sub(b.at(cols.x + p), b.at(cols.mu_hi)), b.at(cols.mu_lo));
                    b.store(sum, L::fma(a, v, b.load(sum)));
                });
            }
        }
    }

    /// Blocks of columns up to which a row is seeded in registers (seed_narrow).
    static constexpr unsigned narrow_blocks = 4;

    /// seed_row for a row of at most narrow_blocks blocks of columns (a band of a few
    /// diagonals), its sums held in registers: in memory, each step of a short row waits for the
    /// store of the step before. The same operations in the same order; false for a wider row.
    bool seed_narrow(std::uint64_t r, std::uint64_t begin, std::uint64_t end, double* sums) const {
        const std::uint64_t full = (end - begin) / L::width;
        const auto tail = static_cast<unsigned>((end - begin) % L::width);
        if (full + (tail != 0) > narrow_blocks) return false;
        switch (full * 2 + (tail != 0)) {
            case 1:
                seed_blocks<0, true>(r, begin, tail, sums);
                break;
            case 2:
                seed_blocks<1, false>(r, begin, tail, sums);
                break;
            case 3:
                seed_blocks<1, true>(r, begin, tail, sums);
                break;
            case 4:
                seed_blocks<2, false>(r, begin, tail, sums);
                break;
            case 5:
                seed_blocks<2, true>(r, begin, tail, sums);
                break;
            case 6:
                seed_blocks<3, false>(r, begin, tail, sums);
                break;
            case 7:
                seed_blocks<3, true>(r, begin, tail, sums);
                break;
            case 8:
                seed_blocks<4, false>(r, begin, tail, sums);
                break;
            default:
                break;  // no columns
        }
        return true;
    }

    /// Row r's sums at `full` whole blocks of columns from `begin`, then, with `partial`, a block
    /// of `tail` columns.
    template <unsigned full, bool partial>
    void seed_blocks(std::uint64_t r, std::uint64_t begin, unsigned tail, double* sums) const {
        constexpr unsigned B = full + (partial ? 1 : 0);
        const double hi = rows.mu_hi[r], lo = rows.mu_lo[r];
        const auto load = [tail](unsigned b, const double* p) {
            return partial && b == full ? L::load_n(p, tail) : L::load(p);
        };
        vec sum[B], col_hi[B], col_lo[B];
        for (unsigned b = 0; b < B; ++b) {
            const std::uint64_t k = begin + b * L::width;
            sum[b] = L::splat(0.0);
            col_hi[b] = load(b, cols.mu_hi + k);
            col_lo[b] = load(b, cols.mu_lo + k);
        }
        for (std::uint64_t p = 0; p < m; ++p) {
            const vec a = L::splat((rows.x[r + p] - hi) - lo);
            for (unsigned b = 0; b < B; ++b) {
                const vec v = L::sub(L::sub(load(b, cols.x + p + begin + b * L::width), col_hi[b]),
                                     col_lo[b]);
                sum[b] = L::fma(a, v, sum[b]);
            }
        }
        for (unsigned b = 0; b < B; ++b) {
            if (partial && b == full) {
                L::store_n(sums + b * L::width, sum[b], tail);
            } else {
                L::store(sums + b * L::width, sum[b]);
            }
        }
    }

    /// Column k of row j starts its diagonal (column 0, or a seed window's column): the same
    /// direct sum for that one cell.
    double edge(std::uint64_t j, std::uint64_t k) const { return centred_dot(rows, j, cols, k, m); }

    /// Column k's cells of rows [j0, j1), each the direct sum edge(j, k) gives, rows side by side
    /// in the lanes (out[i] is row j0 + i); a tile of rows at a time, so they stay in cache.
    void seed_column(std::uint64_t k, std::uint64_t j0, std::uint64_t j1, std::uint64_t tile,
                     double* out) const {
        const double col_hi = cols.mu_hi[k], col_lo = cols.mu_lo[k];
        for (std::uint64_t r0 = j0; r0 < j1; r0 += tile) {
            const std::uint64_t r1 = j1 - r0 > tile ? r0 + tile : j1;
            double* const sums = out + (r0 - j0);  // sums[i] is row r0 + i
            walk::for_blocks<L>(r0, r1, [&](auto b) { b.store(sums + (b.k - r0), L::splat(0.0)); });
            for (std::uint64_t p = 0; p < m; ++p) {
                const vec v = L::splat((cols.x[k + p] - col_hi) - col_lo);
                walk::for_blocks<L>(r0, r1, [&](auto b) {
                    double* const sum = sums + (b.k - r0);
                    const vec a =
                        L::sub(L::sub(b.at(rows.x + p), b.at(rows.mu_hi)), b.at(rows.mu_lo));
                    b.store(sum, L::fma(a, v, b.load(sum)));
                });
            }
        }
    }

    double edge_value(const row& w, std::uint64_t, std::uint64_t k, double c) const {
        return L::lane(value(w, walk::block<L, false>{k, 1}, L::splat(c)), 0);
    }
};

/// Blocks of values that beat a list's k-th value, held until the walk ends its visit to the
/// rows (see centred_lists). Sized for one visit: a sweep of L::rows rows over one tile, the
/// tile's first column on its own and a partial block last.
template <class L>
struct pending_lists {
    /// A block of rows j .. j + count - 1 over columns [k, k + n): values[i] is row j + i's, and
    /// bit c of beats[i] is set where its value at column k + c beat the column's k-th value.
    struct block {
        std::uint64_t k, j;
        unsigned count;
        unsigned beats[L::rows];
        double values[L::rows][L::width];
    };
    /// Row j's values at columns k, k + 1, ...; bit c of beats set where the value at column
    /// k + c beat the row's k-th value.
    struct row {
        std::uint64_t k, j;
        unsigned beats;
        double values[L::width];
    };
    std::vector<block> cols;
    std::vector<row> rows;
    unsigned col_count = 0, row_count = 0;

    explicit pending_lists(std::uint64_t tile)
        : cols(tile / L::width + 2), rows((tile / L::width + 2) * L::rows) {}
};

/// The same pairs gathered into lists of the k best per column and per row (list_targets).
/// Most pairs beat no list's k-th value once a few rows have passed: a block's values are
/// compared with the k-th values of its columns (and of its row) at once, and only a block with
/// a lane that beats one is set aside. The blocks set aside are inserted when the walk ends its
/// visit to the rows (row_finish), each lane in turn against its list's k-th value then: the
/// walk's loop makes no call and keeps its vectors in registers, and the lists' memory, which
/// no cache holds, is fetched for all the blocks at once. Each list still receives its pairs in
/// the order of the walk, so the lists are the same as if every pair were inserted at once.
template <class L, bool normalize, bool rows_kept>
struct centred_lists : centred_pairs<L, normalize, true, rows_kept> {
    using base_pairs = centred_pairs<L, normalize, true, rows_kept>;
    using vec = typename L::vec;
    using base_pairs::better;
    using base_pairs::keep;

    list_targets lists;
    pending_lists<L>* pending;

    centred_lists(const walk_args& a, const list_targets& t, pending_lists<L>& p)
        : base_pairs(a), lists(t), pending(&p) {}

    /// The row's k-th value in every lane, as it was when the walk entered the row: pairs set
    /// aside during a visit do not change it until the visit ends.
    struct held {
        vec kth;
    };

    /// Puts value v from `from` into the list at `list` (count entries, room for lists.room) and
    /// returns its k-th value, `kth` until it first holds k entries. A list with room for more
    /// keeps its k best when it fills.
    double insert(list_entry* list, std::uint64_t& count, double kth, double v, double from) const {
        const std::uint64_t k = lists.k;
        if (lists.room == k) return insert_sorted<normalize>(list, count, k, kth, {v, from});
        list[count++] = {v, from};
        if (count == k) return worst_value<normalize>(list, k);  // only when it first gets k
        if (count < lists.room) return kth;
        count = k;
        return keep_best<normalize>(list, lists.room, k);
    }

    template <class B>
    [[gnu::always_inline]] void fold_columns(const B& blk, std::uint64_t j, const vec* values,
                                             unsigned count) const {
        const vec kth = blk.at(lists.col_kth);
        vec best = kth;
        for (unsigned i = 0; i < count; ++i) best = keep(best, values[i]);
        if (!L::any(blk.within(better(best, kth)))) return;
        auto& p = pending->cols[pending->col_count++];
        p.k = blk.k;
        p.j = j;
        p.count = count;
        unsigned beats = 0;
        for (unsigned i = 0; i < count; ++i) {
            p.beats[i] = L::bits(blk.within(better(values[i], kth)));
            beats |= p.beats[i];
            L::store(p.values[i], values[i]);
        }
        for (; beats != 0; beats &= beats - 1) {
            fetch_column(blk.k + static_cast<unsigned>(__builtin_ctz(beats)));
        }
    }

    /// Asks for every line of a sorted list.
    [[gnu::always_inline]] void fetch_list(const list_entry* list) const {
        const char* const end = reinterpret_cast<const char*>(list + lists.k);
        for (auto* at = reinterpret_cast<const char*>(list); at < end; at += 64) {
            __builtin_prefetch(at, 1);
        }
        __builtin_prefetch(end - 1, 1);
    }

    /// Asks for the memory an insertion into column col's list touches, which no cache holds
    /// by the time the walk's visit ends: its count, and a sorted list whole or the place after
    /// the count of a list in no order.
    [[gnu::always_inline]] void fetch_column(std::uint64_t col) const {
        __builtin_prefetch(lists.col_count + col, 1);
        const list_entry* const list = lists.col_list + col * lists.room;
        if (lists.room == lists.k) {
            fetch_list(list);
        } else {
            __builtin_prefetch(list + lists.col_count[col], 1);
        }
    }

    held row_start(std::uint64_t j) const {
        if constexpr (rows_kept) {
            // The row's list was last touched a tile ago, by now out of the nearer caches.
            __builtin_prefetch(lists.row_count + j, 1);
            if (lists.room == lists.k) fetch_list(lists.row_list + j * lists.room);
            return {L::splat(lists.row_kth[j])};
        } else {
            return {L::splat(0.0)};
        }
    }

    template <class B>
    [[gnu::always_inline]] void fold_row(held& h, const B& blk, vec value, std::uint64_t j) const {
        if constexpr (rows_kept) {
            const unsigned beats = L::bits(blk.within(better(value, h.kth)));
            if (beats == 0) return;
            auto& p = pending->rows[pending->row_count++];
            p.k = blk.k;
            p.j = j;
            p.beats = beats;
            L::store(p.values, value);
        }
    }

    void row_finish(std::uint64_t, const held&) const {
        if (pending->col_count != 0 || pending->row_count != 0) insert_pending();
    }

    /// Asks for the whole of every list in no order that the blocks set aside may fill: its
    /// k best are then selected, which reads and moves all of its entries.
    void fetch_filling() const {
        const std::uint64_t room = lists.room;
        const auto fetch = [&](const list_entry* list) {
            const char* const end = reinterpret_cast<const char*>(list + room);
            for (auto* at = reinterpret_cast<const char*>(list); at < end; at += 64) {
                __builtin_prefetch(at, 1);
            }
        };
        for (unsigned e = 0; e < pending->col_count; ++e) {
            const auto& p = pending->cols[e];
            unsigned beats = 0;
            for (unsigned i = 0; i < p.count; ++i) beats |= p.beats[i];
            for (; beats != 0; beats &= beats - 1) {
                const std::uint64_t col = p.k + static_cast<unsigned>(__builtin_ctz(beats));
                if (lists.col_count[col] + L::rows >= room) fetch(lists.col_list + col * room);
            }
        }
        // The rows set aside are those of one visit, at most L::rows of them from the lowest.
        if (pending->row_count == 0) return;
        std::uint64_t j0 = pending->rows[0].j;
        for (unsigned e = 1; e < pending->row_count; ++e) j0 = std::min(j0, pending->rows[e].j);
        std::uint64_t lanes[L::rows] = {};
        for (unsigned e = 0; e < pending->row_count; ++e) {
            const auto& p = pending->rows[e];
            if (p.j - j0 < L::rows)
                lanes[p.j - j0] += static_cast<unsigned>(__builtin_popcount(p.beats));
        }
        for (unsigned i = 0; i < L::rows; ++i) {
            if (lanes[i] != 0 && lists.row_count[j0 + i] + lanes[i] >= room) {
                fetch(lists.row_list + (j0 + i) * room);
            }
        }
    }

    /// The blocks set aside, inserted: every block's lanes that beat their list's k-th value, in
    /// the order the walk met them, so that ties stay with the lower row (column). A lane that did
    /// not beat the k-th value when it was set aside cannot beat it now.
    [[gnu::noinline]] void insert_pending() const {
        const std::uint64_t room = lists.room, k = lists.k;
        if (room != k) fetch_filling();
        for (unsigned e = 0; e < pending->col_count; ++e) {
            const auto& p = pending->cols[e];
            for (unsigned i = 0; i < p.count; ++i) {
                for (unsigned beats = p.beats[i]; beats != 0; beats &= beats - 1) {
                    const auto c = static_cast<unsigned>(__builtin_ctz(beats));
                    const std::uint64_t col = p.k + c;
                    double& t = lists.col_kth[col];
                    const double v = p.values[i][c];
                    if (!walk::better(v, t, normalize)) continue;
                    t = insert(lists.col_list + col * room, lists.col_count[col], t, v,
                               static_cast<double>(p.j + i));
                }
            }
        }
        for (unsigned e = 0; e < pending->row_count; ++e) {
            const auto& p = pending->rows[e];
            double& t = lists.row_kth[p.j];
            for (unsigned beats = p.beats; beats != 0; beats &= beats - 1) {
                const auto c = static_cast<unsigned>(__builtin_ctz(beats));
                const double v = p.values[c];
                if (!walk::better(v, t, normalize)) continue;
                t = insert(lists.row_list + p.j * room, lists.row_count[p.j], t, v,
                           static_cast<double>(p.k + c));
            }
        }
        pending->col_count = 0;
        pending->row_count = 0;
    }
};

}  // namespace robust
