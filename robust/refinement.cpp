// A self-join that refines (see refinement.hpp).
#include "robust/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/tasks.hpp"
#include "robust/finish.hpp"
#include "robust/walks.hpp"
#include "stats/sliding_dot.hpp"
#include "walk/geometry.hpp"

namespace robust {

namespace {

/// Diagonals per band: a few hundred bands, so that a stop anywhere leaves diagonals from
/// all over the triangle, each reaching every window; at least a few dozen diagonals per band,
/// so that the walk's rows stay long enough to run at speed.
std::uint64_t band_width(std::uint64_t diagonals) {
    return std::clamp<std::uint64_t>(diagonals / 256, 16, 4 * walk::column_tile);
}

/// The random numbers of the order: splitmix64, the same sequence on every platform.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/// Cells of the diagonals [lo, hi) of a pair matrix of l columns, lo < hi <= l.
std::uint64_t cells(std::uint64_t lo, std::uint64_t hi, std::uint64_t l) {
    return (hi - lo) * l - (lo + hi - 1) * (hi - lo) / 2;
}

/// The window nearest to window i by the FFT dot products qt of window i with every window
/// (an estimate, good enough to choose; the pair's value is then walked), or l for none.
std::uint64_t nearest_estimate(const std::vector<double>& qt, const std::vector<double>& mean,
                               const std::vector<double>& sd, std::uint64_t i, std::uint64_t m,
                               std::uint64_t excl, bool normalize) {
    const std::uint64_t l = qt.size();
    std::uint64_t best = l;
    double best_score = -std::numeric_limits<double>::infinity();
    const auto md = static_cast<double>(m);
    for (std::uint64_t j = 0; j < l; ++j) {
        if ((j > i ? j - i : i - j) <= excl || std::isnan(sd[j])) continue;
        double score;
        if (normalize) {
            if (sd[j] == 0.0) continue;
            score = (qt[j] / md - mean[i] * mean[j]) / (sd[i] * sd[j]);
        } else {
            score = 2.0 * qt[j] - md * (sd[j] * sd[j] + mean[j] * mean[j]);
        }
        if (score > best_score) {
            best_score = score;
            best = j;
        }
    }
    return best;
}

}  // namespace

refinement::refinement(const double* T, std::uint64_t n, std::uint64_t m,
                       const join_options& options, std::uint64_t seed)
    : s_(make_terms(T, n, m, options.normalize)), options_(options) {
    const std::uint64_t l = s_.l, excl = options.exclusion;
    const bool indexed = true;
    left_ = kept(l, options.normalize, indexed);
    right_ = kept(l, options.normalize, indexed);
    quick_left_ = left_;
    quick_right_ = right_;
    const std::uint64_t B = band_width(walk::row_count(l, excl));
    for (std::uint64_t lo = excl + 1; lo < l; lo += B) {
        const std::uint64_t hi = std::min(lo + B, l), rows = l - lo;
        const std::uint64_t count = cells(lo, hi, l);
        order_.push_back(
            {0, rows, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi), count});
        pairs_ += count;
    }
    std::uint64_t state = seed;
    for (std::uint64_t i = order_.size(); i > 1; --i) {
        std::swap(order_[i - 1], order_[next_random(state) % i]);
    }
}

void refinement::quick_pass(std::uint64_t stride, base::stop_flag* stop) {
    const std::uint64_t l = s_.l, m = s_.m, excl = options_.exclusion;
    if (stride == 0 || walk::row_count(l, excl) == 0) return;
    const bool normalize = options_.normalize;
    std::vector<double> mean(l), sd(l);
    mean_std(s_.x.data(), s_.n, m, mean.data(), sd.data());
    for (std::uint64_t w = 0; w < l; ++w) {
        if (s_.missing[w]) sd[w] = std::numeric_limits<double>::quiet_NaN();
    }
    const std::uint64_t samples = (l + stride - 1) / stride;
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    std::vector<kept> lefts(slots, kept(l, normalize, true)), rights = lefts;
    try {
        base::run_tasks(
            samples,
            [&](std::uint64_t g, int slot) {
                const std::uint64_t i = g * stride;
                if (std::isnan(sd[i]) || (normalize && sd[i] == 0.0)) return;
                std::vector<double> qt(l);
                sliding_dot_product_fft(s_.x.data(), s_.x.data() + i, qt.data(), s_.n, m, stop);
                const std::uint64_t k = nearest_estimate(qt, mean, sd, i, m, excl, normalize);
                if (k == l) return;
                // The pair and its neighbours along the diagonal, stride windows either way.
                const std::uint64_t r = std::min(i, k), d = (k > i ? k - i : i - k);
                const std::uint64_t r0 = r > stride ? r - stride : 0;
                const std::uint64_t r1 = std::min(r + stride + 1, l - d);
                const auto u = static_cast<std::uint64_t>(slot);
                const walk::geometry g_band{l, static_cast<std::int64_t>(d),
                                            static_cast<std::int64_t>(d + 1)};
                walk(s_, s_, g_band, r0, r1, normalize, true, self_targets(lefts[u], rights[u]),
                     stop);
            },
            stop, base::schedule::dynamic);
    } catch (const base::interrupted&) {
        for (std::uint64_t u = 0; u < slots; ++u) {
            quick_left_.merge(lefts[u], normalize);
            quick_right_.merge(rights[u], normalize);
        }
        throw;
    }
    for (std::uint64_t u = 0; u < slots; ++u) {
        quick_left_.merge(lefts[u], normalize);
        quick_right_.merge(rights[u], normalize);
    }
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
                walk_grid(s_, s_, walk::geometry{l, p.diag_lo, p.diag_hi}, p.row_begin, p.row_end,
                          normalize, true, self_targets(lefts[u], rights[u]), stop);
                if (stop == nullptr || !stop->stopped()) finished[g] = 1;
            },
            stop, base::schedule::dynamic);
    } catch (const base::interrupted&) {
        keep_what_was_walked();
        throw;
    }
    keep_what_was_walked();
}

std::uint64_t refinement::pieces_for(std::uint64_t pairs) const {
    std::uint64_t count = 0, total = 0;
    while (next_ + count < order_.size() && total < pairs) total += order_[next_ + count++].pairs;
    return count;
}

void refinement::profile(const profile_out& out, base::stop_flag* stop) const {
    kept left = left_, right = right_;
    if (next_ < order_.size()) {
        left.merge(quick_left_, options_.normalize);
        right.merge(quick_right_, options_.normalize);
    }
    finish_selfjoin(s_, options_.exclusion, options_.normalize, left, right, out, stop);
}

}  // namespace robust
