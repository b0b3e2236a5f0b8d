// A stream's windows judged against a fixed bar as they arrive (see left_watch.hpp).
//
// A window's terms come from its own values, as make_terms gives them; a missing value is
// stored as the last finite one (0 before any), which only the transforms read: windows with a
// missing value are never compared.
#include "robust/left_watch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "robust/centred_kernels.hpp"
#include "robust/growing_terms.hpp"
#include "walk/geometry.hpp"

namespace robust {

namespace {

series_terms empty_terms(std::uint64_t m) {
    series_terms s;
    s.m = m;
    return s;
}

}  // namespace

left_watch::left_watch(std::uint64_t m, bool normalize, std::uint64_t excl, std::uint64_t keep,
                       double bar)
    : m_(m),
      excl_(excl),
      keep_(keep),
      normalize_(normalize),
      bar_(bar),
      s_(empty_terms(m)),
      search_(s_, normalize) {}

std::uint64_t left_watch::update(const double* values, std::uint64_t count, double* score,
                                 std::int64_t* neighbour, base::stop_flag* stop) {
    std::uint64_t added = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (stop != nullptr && (i & 63) == 63 && stop->stop_requested()) {
            throw base::interrupted();
        }
        append(values[i]);
        if (seen_ - first_ < m_) continue;
        const std::uint64_t J = seen_ - m_, j = J - base_;
        const std::uint64_t a = first_ - base_, b = std::max(a, walk::earlier_end(j, excl_));
        const std::uint64_t c = first_flagged(next_constant_, s_.constant, true, base_, a, b);
        const std::uint64_t v = first_flagged(next_valid_, s_.missing, false, base_, a, b);
        const std::int64_t hint = hint_ >= static_cast<std::int64_t>(base_)
                                      ? hint_ - static_cast<std::int64_t>(base_)
                                      : -1;
        const left_verdict verdict = search_.judge(j, a, b, bar_, hint, c, v);
        const std::int64_t found =
            verdict.neighbour >= 0 ? verdict.neighbour + static_cast<std::int64_t>(base_) : -1;
        hint_ = found >= 0 ? found + 1 : -1;
        if (verdict.near) {
            ++(verdict.searched ? counts_.pruned : counts_.hinted);
        } else {
            ++(verdict.searched ? counts_.scored : counts_.fixed);
        }
        if (score != nullptr) {
            score[added] =
                verdict.near ? std::numeric_limits<double>::quiet_NaN() : verdict.distance;
        }
        if (neighbour != nullptr) neighbour[added] = verdict.near ? -1 : found;
        ++added;
    }
    return added;
}

void left_watch::append(double value) {
    if (keep_ != 0 && seen_ - first_ == keep_) {
        ++first_;
        compact();
    }
    flags_.add_value(s_, value, seen_);
    ++seen_;
    if (seen_ - base_ < m_) return;
    // The window the value completed: its terms from its own values.
    const std::uint64_t J = seen_ - m_, j = J - base_;
    flags_.add_window(s_, J);
    window_sums(s_.x.data() + j, 1, m_, &s_.mu_hi[j], &s_.mu_lo[j], &s_.scale[j]);
    scale_window(s_, j, normalize_);
}

void left_watch::compact() {
    // Storage that has left is dropped once it is as long as what is kept: O(1) per value.
    const std::uint64_t d = first_ - base_;
    if (d < std::max<std::uint64_t>(4096, seen_ - first_)) return;
    drop_front(s_, d);
    base_ += d;
    search_.renumbered();
}

}  // namespace robust
