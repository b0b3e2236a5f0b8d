// A self-join that refines (see refinement.hpp).
#include "robust/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/random.hpp"
#include "base/tasks.hpp"
#include "robust/finish.hpp"
#include "robust/joins.hpp"
#include "robust/quick_pass.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"

namespace robust {

namespace {

/// Diagonals per band: a few hundred bands, so that a stop anywhere leaves diagonals from
/// all over the triangle, each reaching every window; at least a few dozen diagonals per band,
/// so that the walk's rows stay long enough to run at speed.
std::uint64_t band_width(std::uint64_t diagonals) {
    return std::clamp<std::uint64_t>(diagonals / 256, 16, 4 * walk::column_tile);
}

/// Cells of the diagonals [lo, hi) of a pair matrix of `cols` columns in rows [r0, r1).
std::uint64_t band_cells(std::int64_t lo, std::int64_t hi, std::uint64_t r0, std::uint64_t r1,
                         std::uint64_t cols) {
    std::uint64_t count = 0;
    const auto c = static_cast<std::int64_t>(cols);
    for (std::int64_t d = lo; d < hi; ++d) {
        // Row j holds the cell of diagonal d when 0 <= j + d < cols.
        const std::uint64_t begin = d < 0 ? std::max(r0, static_cast<std::uint64_t>(-d)) : r0;
        const std::uint64_t end = d < c ? std::min(r1, static_cast<std::uint64_t>(c - d)) : 0;
        if (end > begin) count += end - begin;
    }
    return count;
}

/// Pieces per band: a run stops within a small share of the pairs of its goal.
constexpr std::uint64_t pieces_per_band = 16;

}  // namespace

refinement::refinement(const double* T, std::uint64_t n, std::uint64_t m,
                       const join_options& options, std::uint64_t seed)
    : s_(make_terms(T, n, m, options.normalize)), options_(options), seed_(seed) {
    const std::uint64_t l = s_.l;
    left_ = kept(l, options.normalize, true);
    right_ = left_;
    quick_left_ = left_;
    quick_right_ = left_;
    cut(static_cast<std::int64_t>(options.exclusion) + 1, static_cast<std::int64_t>(l), l);
}

refinement::refinement(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2,
                       std::uint64_t m, bool normalize, std::uint64_t seed)
    : options_{normalize}, seed_(seed) {
    const auto [e1, e2] = join_exponents(T1, n1, T2, n2, normalize);
    s_ = make_terms(T1, n1, m, normalize, nullptr, 0, e1);
    rows_ = make_terms(T2, n2, m, normalize, nullptr, 0, e2);
    left_ = kept(s_.l, normalize, true);
    right_ = left_;  // the walks fold columns alone; the sides merge as a self-join's do
    cut(-static_cast<std::int64_t>(rows_.l) + 1, static_cast<std::int64_t>(s_.l), rows_.l);
}

void refinement::cut(std::int64_t d_lo, std::int64_t d_hi, std::uint64_t rows) {
    // Each band cut into pieces of whole seeding-grid blocks of rows: walked in any order,
    // its cells get the bits of the band walked at once.
    const std::uint64_t cols = s_.l, G = seed_grid(s_.m);
    const auto B = static_cast<std::int64_t>(band_width(static_cast<std::uint64_t>(d_hi - d_lo)));
    for (std::int64_t lo = d_lo; lo < d_hi; lo += B) {
        const std::int64_t hi = std::min(lo + B, d_hi);
        // Rows j with a column j + d in [0, cols) for some d in [lo, hi).
        const std::uint64_t first = hi <= 0 ? static_cast<std::uint64_t>(1 - hi) : 0;
        const std::uint64_t last =
            std::min(rows, static_cast<std::uint64_t>(static_cast<std::int64_t>(cols) - lo));
        const std::uint64_t begin = first - first % G;
        const std::uint64_t chunk =
            std::max<std::uint64_t>(
                1, (last - begin + pieces_per_band * G - 1) / (pieces_per_band * G)) *
            G;
        for (std::uint64_t r0 = begin; r0 < last; r0 += chunk) {
            const std::uint64_t r1 = std::min(r0 + chunk, last);
            const std::uint64_t count = band_cells(lo, hi, r0, r1, cols);
            order_.push_back({r0, r1, lo, hi, count});
            pairs_ += count;
        }
    }
    std::uint64_t state = seed_;
    for (std::uint64_t i = order_.size(); i > 1; --i) {
        std::swap(order_[i - 1], order_[base::next_random(state) % i]);
    }
}

void refinement::quick_pass(std::uint64_t budget, base::stop_flag* stop) {
    if (ab()) return;
    robust::quick_pass(s_, options_.exclusion, options_.normalize, budget, seed_, quick_left_,
                       quick_right_, quick_pairs_, stop);
}

void refinement::run(std::uint64_t count, base::stop_flag* stop) {
    count = std::min(count, order_.size() - next_);
    if (count == 0) return;
    const bool normalize = options_.normalize;
    const std::uint64_t l = s_.l;
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    std::vector<kept> lefts(slots, kept(l, normalize, true)), rights = lefts;
    std::vector<unsigned char> finished(count, 0);
    const auto keep_what_was_walked = [&] {
        for (std::uint64_t u = 0; u < slots; ++u) {
            left_.merge(lefts[u], normalize);
            right_.merge(rights[u], normalize);
        }
        // The finished pieces move to the front of this run's part of the order.
        const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(next_);
        std::vector<piece> done, rest;
        for (std::uint64_t g = 0; g < count; ++g) {
            (finished[g] ? done : rest).push_back(begin[static_cast<std::ptrdiff_t>(g)]);
        }
        std::copy(done.begin(), done.end(), begin);
        std::copy(rest.begin(), rest.end(), begin + static_cast<std::ptrdiff_t>(done.size()));
        for (const piece& p : done) pairs_done_ += p.pairs;
        next_ += done.size();
    };
    try {
        base::run_tasks(
            count,
            [&](std::uint64_t g, int slot) {
                const piece& p = order_[next_ + g];
                const auto u = static_cast<std::uint64_t>(slot);
                const walk::geometry band{l, p.diag_lo, p.diag_hi};
                if (ab()) {
                    const fold_targets columns{lefts[u].value.data(), lefts[u].index.data(),
                                               nullptr, nullptr};
                    walk_grid(rows_, s_, band, p.row_begin, p.row_end, normalize, false, columns,
                              stop);
                } else {
                    walk_grid(s_, s_, band, p.row_begin, p.row_end, normalize, true,
                              self_targets(lefts[u], rights[u]), stop);
                }
                if (stop == nullptr || !stop->stopped()) finished[g] = 1;
            },
            stop, base::schedule::dynamic);
    } catch (const base::interrupted&) {
        keep_what_was_walked();
        throw;
    }
    keep_what_was_walked();
}

bool refinement::settle_farthest(std::uint64_t rows, base::stop_flag* stop) {
    const std::uint64_t l = s_.l, excl = options_.exclusion;
    const bool normalize = options_.normalize;
    if (ab() || walk::row_count(l, excl) == 0) return false;
    if (settled_.empty()) settled_.assign(l, 0);
    const kept* sides[] = {&left_, &right_, &quick_left_, &quick_right_};
    for (std::uint64_t done = 0;; ++done) {
        // The farthest window so far: the worst of the windows' best values (lowest index on a
        // tie); a window without a partner yet is the farthest of all.
        std::uint64_t far = l;
        double far_value = 0.0;
        for (std::uint64_t w = 0; w < l; ++w) {
            if (s_.missing[w] || (normalize && s_.constant[w])) continue;
            double best = walk::initial_value(normalize);
            for (const kept* side : sides) best = walk::keep(best, side->value[w], normalize);
            if (far == l || walk::better(far_value, best, normalize)) {
                far = w;
                far_value = best;
            }
        }
        if (far == l) return false;
        if (settled_[far]) return true;
        if (done == rows) return false;
        // Its whole row: later windows on the triangle, earlier ones below the zone (a row
        // there folds into the left side, its columns into the right).
        const walk::geometry later{l, static_cast<std::int64_t>(excl) + 1,
                                   std::numeric_limits<std::int64_t>::max()};
        const walk::geometry earlier{l, std::numeric_limits<std::int64_t>::min(),
                                     -static_cast<std::int64_t>(excl)};
        walk(s_, s_, later, far, far + 1, normalize, true, self_targets(quick_left_, quick_right_),
             stop);
        walk(s_, s_, earlier, far, far + 1, normalize, true,
             self_targets(quick_right_, quick_left_), stop);
        settled_[far] = 1;
        quick_pairs_ += (l - walk::later_begin(far, excl, l)) + walk::earlier_end(far, excl);
    }
}

std::uint64_t refinement::pieces_for(std::uint64_t pairs) const {
    std::uint64_t count = 0, total = 0;
    while (next_ + count < order_.size() && total < pairs) total += order_[next_ + count++].pairs;
    return count;
}

void refinement::profile(const profile_out& out, base::stop_flag* stop) const {
    if (ab()) {
        kept best = left_;
        finish_abjoin(s_, rows_, options_.normalize, best, {out.distance, out.index}, stop);
        return;
    }
    kept left = left_, right = right_;
    if (next_ < order_.size()) {
        left.merge(quick_left_, options_.normalize);
        right.merge(quick_right_, options_.normalize);
    }
    finish_selfjoin(s_, options_.exclusion, options_.normalize, left, right, out, stop);
}

}  // namespace robust
