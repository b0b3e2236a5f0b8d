#pragma once

// The last step of a join with indices: each window's distance to the neighbour the walk found
// is summed again directly from the two windows' values, and windows that have an exact copy
// among their candidates are matched with the lowest-indexed copy at distance 0.
//
// An exact copy is a window at distance exactly 0: for raw distances one with the same values,
// for z-normalized ones one with the same z-normalized values (the same shape, whatever its
// level and scale: a ramp's windows are all copies of each other). Either way the direct sum
// of the pair is exactly 0, so copies found by their values and by the direct sum agree.
//
// The walk's values come from dot products carried along diagonals; their rounding is small
// but not zero, so two exact copies come out a hair above 0, or equal values apart by a hair,
// and the lowest index among equals would be left to chance. A direct sum of the pair's own
// values gives exact copies exactly 0 and every other distance to the last bits of its size.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/tasks.hpp"
#include "robust/terms.hpp"

namespace robust {

/// Where the exact copies of a window are found among the windows of a series.
class copy_index {
  public:
    /// The lowest index k in [a, b) whose window holds exactly the values at `window` (m of
    /// them, with hash `h`), or -1.
    virtual std::int64_t lowest_copy(const series_terms& of, std::uint64_t i, std::uint64_t h,
                                     std::uint64_t a, std::uint64_t b) const = 0;

    /// The hash of window i (see window_hash).
    virtual std::uint64_t hash(std::uint64_t i) const = 0;

  protected:
    ~copy_index() = default;
};

/// The windows of a series grouped by their values, to find a window's exact copies.
class copy_finder final : public copy_index {
  public:
    /// `skip`: windows that never count as a copy (with a missing value, or constant ones when
    /// z-normalized, whose partners are fixed already).
    copy_finder(const series_terms& s, const std::vector<unsigned char>& skip, bool normalize);

    std::int64_t lowest_copy(const series_terms& of, std::uint64_t i, std::uint64_t h,
                             std::uint64_t a, std::uint64_t b) const override;

    std::uint64_t hash(std::uint64_t i) const override { return hash_[i]; }

    /// Whether window i has no exact copy in the series (nor counts as one).
    bool alone(std::uint64_t i) const { return alone_[i] != 0; }

    /// Appends to `out` the indices in [a, b) of the exact copies of window i of `of` (hash
    /// `h`), lowest first, at most `limit` of them.
    void copies_in(const series_terms& of, std::uint64_t i, std::uint64_t h, std::uint64_t a,
                   std::uint64_t b, std::uint64_t limit, std::vector<std::uint64_t>& out) const;

    /// The hashes of every window of the series (window_hashes).
    const std::vector<std::uint64_t>& hashes() const { return hash_; }

  private:
    const series_terms& s_;
    bool normalize_;
    std::vector<std::uint64_t> hash_;
    // Windows sorted by (hash, index): every run of one hash holds the copies in index order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted_;
    std::vector<unsigned char> alone_;
};

/// Hashes of every window of s: exact copies (see above) have equal hashes; z-normalized, of
/// the first few values only (others may share them: copies are told by all their values).
std::vector<std::uint64_t> window_hashes(const series_terms& s, bool normalize);

/// The hash of window i of s, as window_hashes gives it.
std::uint64_t window_hash(const series_terms& s, std::uint64_t i, bool normalize);

/// Whether window k of b is an exact copy of window i of a.
bool same_window(const series_terms& a, std::uint64_t i, const series_terms& b, std::uint64_t k,
                 bool normalize);

/// The hash of the m values at x, the same as window_hashes gives a window holding them.
std::uint64_t window_hash(const double* x, std::uint64_t m);

/// The hash of the window after one with hash h: `leaving` is the first value of that window,
/// `entering` the value after its last; `top` is hash_top(m).
std::uint64_t roll_hash(std::uint64_t h, double leaving, double entering, std::uint64_t top);

/// What the first value of a window of m values is multiplied by in its hash.
std::uint64_t hash_top(std::uint64_t m);

/// The windows `own` of a profile side and the series `other` their neighbours come from;
/// `every_pair`: every nearest pair is summed again, not only those near zero.
struct polish_job {
    const series_terms& own;
    const series_terms& other;
    const copy_index& copies;
    bool normalize;
    bool every_pair = true;
};

/// Windows [first, second).
using window_range = std::pair<std::uint64_t, std::uint64_t>;

/// Window i's exact copy with the lowest index in the ranges, at distance 0. Else, with
/// indices: the neighbour found gives way to its own lowest-indexed exact copy in the ranges
/// (the same distance), and the distance is summed again directly (near zero only, unless
/// job.every_pair). Constant windows of a z-normalized profile keep their fixed partners.
/// `index` is null without indices; `own_hash` is window i's hash, or null to compare window i
/// with each candidate instead (for a few candidates).
void polish_window(double& distance, std::int64_t* index, std::uint64_t i,
                   const std::uint64_t* own_hash, const polish_job& job, const window_range* ranges,
                   std::size_t count);

/// polish_window up to the direct sum: returns the window whose distance to window i is to be
/// summed directly (its index now in *index), or -1 when `distance` is final.
std::int64_t polish_pair(double& distance, std::int64_t* index, std::uint64_t i,
                         const std::uint64_t* own_hash, const polish_job& job,
                         const window_range* ranges, std::size_t count);

/// Pairs waiting for their direct sums, summed a few at a time side by side: one pair's sum is
/// a chain of m dependent operations, and several chains overlap.
struct pairs_summed {
    static constexpr std::uint64_t size = 8;
    std::uint64_t own[size], other[size];
    std::uint64_t count = 0;

    /// Adds the pair; once `size` wait, sums them into distance[own window].
    void add(std::uint64_t i, std::uint64_t k, const polish_job& job,
             std::vector<double>& distance) {
        own[count] = i;
        other[count] = k;
        if (++count == size) sum(job, distance);
    }
    /// Sums the pairs waiting into distance[own window].
    void sum(const polish_job& job, std::vector<double>& distance);
};

/// Every window of a profile side (distances, and indices unless `index` is empty) polished as
/// polish_window polishes one, in chunks on all threads; `ranges(i)` gives window i's ranges,
/// `own_hashes` the hashes of the side's windows (null: windows compared directly).
template <class Ranges>
void polish_side(std::vector<double>& distance, std::vector<std::int64_t>& index,
                 const polish_job& job, const std::vector<std::uint64_t>* own_hashes,
                 const Ranges& ranges, base::stop_flag* stop) {
    const std::uint64_t l = distance.size();
    const auto chunks = static_cast<std::uint64_t>(base::task_count());
    // A window costs a search for its copies and up to m fused operations.
    const std::uint64_t cost = job.own.m + 64, poll_every = base::stop_flag::poll_work / cost + 1;
    base::run_tasks(
        chunks,
        [&](std::uint64_t g, int) {
            const std::uint64_t end = l * (g + 1) / chunks;
            pairs_summed waiting;
            for (std::uint64_t i = l * g / chunks, since_poll = 0; i < end; ++i) {
                const auto r = ranges(i);
                const std::int64_t k = polish_pair(
                    distance[i], index.empty() ? nullptr : &index[i], i,
                    own_hashes != nullptr ? &(*own_hashes)[i] : nullptr, job, r.data(), r.size());
                if (k >= 0) waiting.add(i, static_cast<std::uint64_t>(k), job, distance);
                if (++since_poll == poll_every) {
                    since_poll = 0;
                    if (stop != nullptr && stop->stop_requested()) return;
                }
            }
            waiting.sum(job, distance);
        },
        stop);
}

/// The windows that never count as an exact copy: those with a missing value, and constant
/// ones when z-normalized.
std::vector<unsigned char> not_copies(const series_terms& s, bool normalize);

/// The distance between window i of a and window k of b, summed directly: z-normalized from
/// the two windows' z-normalized values, raw from their scaled values (in units of
/// 2^-exponent; a and b share the exponent).
double direct_distance(const series_terms& a, std::uint64_t i, const series_terms& b,
                       std::uint64_t k, bool normalize);

}  // namespace robust
