#pragma once

// A stream's windows judged against a fixed bar as they arrive: a window surely nearer than
// the bar to some earlier window is dropped without its exact distance, every other one is
// searched to the end and gets its distance to its nearest earlier window, exactly as the
// stream's profile (robust::stream) gives it. Only the windows that may clear the bar cost a
// full search; the others mostly cost one direct sum (the successor of the window before's
// nearest) or a few transforms.
#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"
#include "robust/growing_terms.hpp"
#include "robust/left_discords.hpp"
#include "robust/left_search.hpp"
#include "robust/terms.hpp"

namespace robust {

/// Windows of m values judged against `bar` as values arrive (see the top of the file);
/// neighbours are windows more than `excl` before, among the last `keep` values (0: all).
class left_watch {
  public:
    left_watch(std::uint64_t m, bool normalize, std::uint64_t excl, std::uint64_t keep, double bar);

    /// Appends `count` values. For every new window, `score` gets its distance to its nearest
    /// earlier window when searched to the end (+inf for none), or NaN when it is surely nearer
    /// than the bar, and `neighbour` that window's stream index (-1 for none or not known).
    /// Returns the number of new windows. When stopped, the values appended so far stay.
    std::uint64_t update(const double* values, std::uint64_t count, double* score,
                         std::int64_t* neighbour, base::stop_flag* stop);

    /// Values taken in since the stream began.
    std::uint64_t seen() const { return seen_; }
    const left_counts& counts() const { return counts_; }

  private:
    /// Stores one value, and its window's terms once one is complete.
    void append(double value);
    /// Drops what has left from the storage, once it is as long as what is kept.
    void compact();

    std::uint64_t m_, excl_, keep_;
    bool normalize_;
    double bar_;
    // Storage: entry 0 of every array is value (window) base_ of the stream; the values kept
    // are [first_, seen_).
    std::uint64_t base_ = 0, first_ = 0, seen_ = 0;
    series_terms s_;  // x, means, scales and flags of what is stored (no diagonal terms)
    left_search search_;
    growing_flags flags_;  // the stand-ins of the values as they arrive, and their flags
    std::uint64_t next_constant_ = 0, next_valid_ = 0;  // where first_flagged resumes
    std::int64_t hint_ = -1;  // the next window's likely neighbour (stream index)
    left_counts counts_;
};

}  // namespace robust
