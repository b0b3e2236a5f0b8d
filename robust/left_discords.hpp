#pragma once

// The windows of a series farthest from every earlier window (left discords), found without
// the full join: windows are taken in order, and a window is dropped as soon as it is surely
// nearer to some earlier window than the bar, the k-th best score so far. Only the windows
// that clear the bar are searched to the end, and their scores are exactly the join's.
//
// The pruning follows DAMP (Lu, Wu, Mueen, Zuluaga and Keogh, KDD 2022): a window's past is
// searched backwards in spans that double, and a window searched by transforms also marks the
// later windows already nearer to it than the bar, which are then skipped. A window's nearest
// found also hints at the next window's (its successor), tried first by one direct sum.
#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"
#include "robust/left_search.hpp"
#include "robust/terms.hpp"

namespace robust {

/// A window searched to the end, with a finite score.
struct scored_window {
    double distance;
    std::uint64_t index;
    std::int64_t neighbour;
};

/// How the windows searched so far were settled.
struct left_counts {
    std::uint64_t scored = 0;  // searched to the end
    std::uint64_t hinted = 0;  // near the successor of the window before's nearest
    std::uint64_t marked = 0;  // marked near by an earlier window
    std::uint64_t pruned = 0;  // found near by a search cut short
    std::uint64_t fixed = 0;   // settled by the rules for missing values and constant windows
};

/// The search for the k windows from `start` on farthest from every earlier window, picked
/// `separation` apart at least (windows i and k with |i - k| <= separation are never both
/// picked); neighbours are windows more than `excl` before. Made with a stop flag, it throws
/// base::interrupted when stopped while it computes the windows' terms.
class left_discord_search {
  public:
    left_discord_search(const double* T, std::uint64_t n, std::uint64_t m, bool normalize,
                        std::uint64_t excl, std::uint64_t start, std::uint64_t k,
                        std::uint64_t separation, base::stop_flag* stop = nullptr);

    /// Searches the windows up to `end` (exclusive), from where the last call stopped. A stop
    /// leaves the search where it was, ready to go on.
    void run(std::uint64_t end, base::stop_flag* stop);

    /// The next window to search.
    std::uint64_t next() const { return next_; }
    /// The bar: windows nearer than this to an earlier window cannot be picked.
    double bar() const { return bar_; }
    /// The windows searched to the end that may still be picked.
    const std::vector<scored_window>& scored() const { return scored_; }
    const left_counts& counts() const { return counts_; }

  private:
    /// Takes in a window searched to the end and raises the bar if it can.
    void add(const scored_window& w);

    series_terms s_;
    bool normalize_;
    std::uint64_t excl_, start_, k_, separation_;
    std::uint64_t first_constant_, first_valid_;
    left_search search_;
    std::vector<std::int64_t> marks_;  // per window from start: a window near it, or -1
    std::vector<scored_window> scored_;
    double bar_ = 0.0;
    std::uint64_t next_;
    std::int64_t hint_ = -1;  // the next window's likely neighbour
    left_counts counts_;
};

}  // namespace robust
