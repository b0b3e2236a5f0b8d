#pragma once

// The terms of a series that grows a value at a time and may drop its oldest values: what the
// stream and the left-discord watcher share. A window's flags come from its own values, as
// make_terms gives them, so a window has the same terms however the series reached it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "robust/terms.hpp"

namespace robust {

/// Drops the first d entries of v (all of them when it holds fewer).
template <class T>
void drop_front(std::vector<T>& v, std::uint64_t d) {
    v.erase(v.begin(),
            v.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(d, v.size())));
}

/// Drops the first d values of s and their windows, with every per-window array (those s does
/// not keep stay empty).
inline void drop_front(series_terms& s, std::uint64_t d) {
    drop_front(s.x, d);
    drop_front(s.mu_hi, d);
    drop_front(s.mu_lo, d);
    drop_front(s.scale, d);
    drop_front(s.df, d);
    drop_front(s.dg, d);
    drop_front(s.missing, d);
    drop_front(s.constant, d);
    drop_front(s.seed, d);
    s.n -= d;
    s.l -= std::min(d, s.l);
}

/// The lowest window in [a, end) whose flag is `want` (end for none), as a storage index:
/// storage entry 0 is window `base` of the stream. Resumes at `at`, a stream index that only
/// moves forward, so a run of calls over rising ranges costs each window once.
inline std::uint64_t first_flagged(std::uint64_t& at, const std::vector<unsigned char>& flag,
                                   bool want, std::uint64_t base, std::uint64_t a,
                                   std::uint64_t end) {
    at = std::max(at, base + a);
    while (at < base + end && (flag[at - base] != 0) != want) ++at;
    return at - base;
}

/// What the flags of a growing series' next windows depend on: where the last missing value
/// and the last change of value stand. A window holds a missing value when the last one lies
/// inside it, and is constant when it holds none and no value after its first differs from
/// the one before it.
class growing_flags {
  public:
    /// Stores value (already scaled) in s as value `i` of the stream: itself when finite, else
    /// its stand-in.
    void add_value(series_terms& s, double value, std::uint64_t i) {
        const double x = stand_in_(value);
        if (!std::isfinite(value)) missing_end_ = i + 1;
        if (!s.x.empty() && x != s.x.back()) change_end_ = i + 1;
        s.x.push_back(x);
        ++s.n;
    }

    /// Takes in the n values of T that make_terms stored in s, value 0 being value `first` of
    /// the stream, as if add_value had stored them.
    void took(const double* T, std::uint64_t n, const series_terms& s, std::uint64_t first) {
        for (std::uint64_t i = 0; i < n; ++i) {
            stand_in_(std::isfinite(T[i]) ? s.x[i] : T[i]);
            if (!std::isfinite(T[i])) missing_end_ = first + i + 1;
            if (i > 0 && s.x[i] != s.x[i - 1]) change_end_ = first + i + 1;
        }
    }

    /// Appends the flags of window J of the stream, the one the last value completed, to s,
    /// with room for its means and scale (window_sums fills them).
    void add_window(series_terms& s, std::uint64_t J) const {
        const bool missing = missing_end_ > J;
        s.missing.push_back(missing);
        s.constant.push_back(!missing && change_end_ <= J + 1);
        s.mu_hi.push_back(0.0);
        s.mu_lo.push_back(0.0);
        s.scale.push_back(0.0);
        ++s.l;
    }

    /// Whether a finite value has arrived.
    bool any_finite() const { return stand_in_.any(); }

    /// Gives the values stored so far, all missing, the first finite value, as make_terms does:
    /// they no longer differ from one another.
    void refill_leading(series_terms& s, double value) {
        std::fill(s.x.begin(), s.x.end(), value);
        change_end_ = 0;
    }

  private:
    std::uint64_t missing_end_ = 0;  // one past the last missing value (stream index + 1)
    std::uint64_t change_end_ = 0;   // one past the last value unlike the one before it
    stand_in stand_in_;              // x of the values as they arrive
};

}  // namespace robust
