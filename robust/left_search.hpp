#pragma once

// The search for a window's nearest earlier window, cut short once the window is surely nearer
// than a given distance (the bar) to one of them: such a window cannot be among the farthest,
// and its exact distance is never needed.
//
// Distances come in two kinds. Deciding ones, by FFT over spans of windows, each with a bound
// on its rounding (and on the walk's, so that a decision never contradicts the join); they
// only say "surely nearer than the bar". Reported ones, for a window searched to the end: its
// nearest window chosen among those the bounds cannot tell apart from the best, and finished
// exactly as the self-join finishes a window (finish_window), so its distance is the join's
// own direct sum of the pair.
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "robust/terms.hpp"

namespace robust {

/// What the search learnt of one window.
struct left_verdict {
    /// A window of the range is surely nearer than the bar: `neighbour` is one of them, and
    /// `distance` is not known.
    bool near = false;
    /// Otherwise the window's distance to its nearest window of the range (+inf for none).
    double distance = std::numeric_limits<double>::infinity();
    /// The nearest window found (-1 for none).
    std::int64_t neighbour = -1;
    /// The search needed transforms (the hint alone did not settle it).
    bool searched = false;
};

/// Nearest-earlier-window searches over the windows of one series (see the top of the file).
/// The series' terms may grow between calls; each call reads them afresh.
class left_search {
  public:
    left_search(const series_terms& s, bool normalize);
    ~left_search();
    left_search(const left_search&) = delete;
    left_search& operator=(const left_search&) = delete;

    /// Window j against the windows [a, b), with b <= j: near (and a window that shows it) when
    /// one of them is surely nearer than `bar`, else j's distance and neighbour as the
    /// self-join gives them. `hint` is a window likely to be near (-1 for none), tried first by
    /// a direct sum. `first_constant` and `first_valid` are the lowest constant window and the
    /// lowest window without a missing value at or after a (b or more for none). The spans
    /// searched grow from b backwards, each twice the one before.
    left_verdict judge(std::uint64_t j, std::uint64_t a, std::uint64_t b, double bar,
                       std::int64_t hint, std::uint64_t first_constant, std::uint64_t first_valid);

    /// Forgets the query kept from the last call: the series' windows were renumbered.
    void renumbered();

    /// Every window k of [a, b) surely nearer than `bar` to window i gets marks[k - a] = i
    /// where it holds none (-1) yet.
    void mark_near(std::uint64_t i, std::uint64_t a, std::uint64_t b, double bar,
                   std::int64_t* marks);

  private:
    struct transforms;

    /// Squared distances from window i to the windows [lo, hi) into d2_, and bounds on their
    /// rounding into tol_; hi - lo + m - 1 must fit the largest transform.
    void span(std::uint64_t i, std::uint64_t lo, std::uint64_t hi);
    /// Window j's distance and neighbour from the candidates_ (windows that may be its nearest).
    left_verdict finish(std::uint64_t j, std::uint64_t a, std::uint64_t b,
                        std::uint64_t first_constant, std::uint64_t first_valid);

    const series_terms& s_;
    bool normalize_;
    double walk_slack_;  // the walk's rounding of a correlation, as a multiple of its size
    std::unique_ptr<transforms> fft_;
    std::vector<double> d2_, tol_;           // the last span's squared distances and bounds
    std::vector<std::uint64_t> candidates_;  // windows a full search could not rule out
    std::vector<double> candidate_low_;      // and the lower bounds of their squared distances
};

/// Windows of the first span a search looks at, for windows of m values.
std::uint64_t first_span(std::uint64_t m);

/// Windows of the span after a window that mark_near looks at, for windows of m values.
std::uint64_t lookahead(std::uint64_t m);

}  // namespace robust
