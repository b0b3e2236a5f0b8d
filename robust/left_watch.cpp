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
#include "walk/geometry.hpp"

namespace robust {

namespace {

template <class T>
void drop_front(std::vector<T>& v, std::uint64_t d) {
    v.erase(v.begin(),
            v.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(d, v.size())));
}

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
        const std::uint64_t c = first_flagged(next_constant_, s_.constant, true, a, b);
        const std::uint64_t v = first_flagged(next_valid_, s_.missing, false, a, b);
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
    const bool finite = std::isfinite(value);
    const double x = stand_in_(value);
    if (!finite) missing_end_ = seen_ + 1;
    if (seen_ > base_ && x != s_.x.back()) change_end_ = seen_ + 1;
    s_.x.push_back(x);
    ++s_.n;
    ++seen_;
    if (seen_ - base_ < m_) return;
    // The window the value completed: its terms from its own values.
    const std::uint64_t J = seen_ - m_, j = J - base_;
    const bool missing = missing_end_ > J;
    s_.missing.push_back(missing);
    s_.constant.push_back(!missing && change_end_ <= J + 1);
    s_.mu_hi.push_back(0.0);
    s_.mu_lo.push_back(0.0);
    s_.scale.push_back(0.0);
    ++s_.l;
    window_sums(s_.x.data() + j, 1, m_, &s_.mu_hi[j], &s_.mu_lo[j], &s_.scale[j]);
    scale_window(s_, j, normalize_);
}

std::uint64_t left_watch::first_flagged(std::uint64_t& at, const std::vector<unsigned char>& flag,
                                        bool want, std::uint64_t a, std::uint64_t b) const {
    at = std::max(at, base_ + a);
    while (at < base_ + b && (flag[at - base_] != 0) != want) ++at;
    return at - base_;
}

void left_watch::compact() {
    // Storage that has left is dropped once it is as long as what is kept: O(1) per value.
    const std::uint64_t d = first_ - base_;
    if (d < std::max<std::uint64_t>(4096, seen_ - first_)) return;
    drop_front(s_.x, d);
    drop_front(s_.mu_hi, d);
    drop_front(s_.mu_lo, d);
    drop_front(s_.scale, d);
    drop_front(s_.missing, d);
    drop_front(s_.constant, d);
    s_.n -= d;
    s_.l -= std::min(d, s_.l);
    base_ += d;
    search_.renumbered();
}

}  // namespace robust
