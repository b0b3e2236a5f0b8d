#pragma once

// A self-join profile that grows as values arrive: each new value adds one window, whose
// centred dot products with every earlier window come from the previous new window's by the
// diagonal update, one pass over the earlier windows that also updates their right sides.
// Optionally only the latest values are kept, the oldest leaving as new ones arrive.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/interrupt.hpp"
#include "robust/growing_terms.hpp"
#include "robust/join_args.hpp"
#include "robust/kept.hpp"
#include "robust/polish.hpp"
#include "robust/terms.hpp"

namespace robust {

/// The self-join profile of a series that grows one value at a time (see stream.cpp).
class stream {
  public:
    /// A stream of windows of m values that starts with the n values of T, the first of them
    /// value number `first` of the stream. At most `keep` values are kept (0: all of them),
    /// n <= keep. T's own profile is computed at once, on all threads.
    stream(const double* T, std::uint64_t n, std::uint64_t m, const join_options& options,
           std::uint64_t keep, std::uint64_t first, base::stop_flag* stop);
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    /// Appends `count` values, in order. For every new window, its distance to the nearest
    /// earlier window and that window's stream index (-1 for none) go to `distance` and
    /// `index` (either may be null), as the self-join of the values kept at its arrival gives
    /// them. Returns the number of new windows. When stopped, the values appended so far
    /// stay appended and `interrupted` is thrown.
    std::uint64_t update(const double* values, std::uint64_t count, double* distance,
                         std::int64_t* index, base::stop_flag* stop);

    /// Values kept, and the stream index of the oldest of them.
    std::uint64_t size() const { return seen_ - first_; }
    std::uint64_t first() const { return first_; }
    /// Windows of the values kept.
    std::uint64_t windows() const { return size() >= m_ ? size() - m_ + 1 : 0; }

    /// The values kept, missing ones as given.
    void values(double* out) const;

    /// Each kept window's distance to its nearest earlier window and that window's stream index
    /// when it arrived (as `update` gave them).
    void arrivals(double* distance, std::int64_t* index) const;

    /// The self-join of the values kept, indices counted from the oldest value kept, exactly as
    /// `selfjoin` gives it up to rounding (and the choice among equally near windows).
    void profile(const profile_out& out, base::stop_flag* stop);

  private:
    /// The exact copies among the windows kept, found by hash: the windows of one hash form a
    /// list in increasing order (its ends here, the links in next_copy_); windows enter at
    /// the end and leave from the front, as they arrive and leave. Stream indices inside,
    /// storage indices outside.
    class copies final : public copy_index {
      public:
        explicit copies(stream& owner) : s_(owner) {}
        std::int64_t lowest_copy(const series_terms& of, std::uint64_t i, std::uint64_t h,
                                 std::uint64_t a, std::uint64_t b) const override;
        std::uint64_t hash(std::uint64_t i) const override;
        /// Window w, the newest, with hash h.
        void add(std::uint64_t w, std::uint64_t h);
        /// Window w, the oldest with hash h.
        void remove(std::uint64_t w, std::uint64_t h);

      private:
        struct ends {
            std::uint64_t first, last;
        };
        stream& s_;
        std::unordered_map<std::uint64_t, ends> by_hash_;
    };

    /// Stores one value: as given, and as the finite stand-in the diagonal update reads.
    void append(double value);
    /// The terms, hash and empty sides of the window the last value completed.
    void add_terms();
    /// add_terms, then the new window's row on its own, then its arrival.
    void add_window();
    /// Whether the next R values can go through one sweep (stream_rows).
    bool groupable(std::uint64_t R) const;
    /// R values through one sweep: their windows' terms, the rows, then the arrivals in order.
    void add_group(const double* values, std::uint64_t R);
    /// Room in row_ for window j's row.
    void fit_row(std::uint64_t j);
    /// Window j's left side over the columns [a, b) finished, as its arrival.
    void arrive(std::uint64_t j, std::uint64_t a, std::uint64_t b);
    /// Takes window w (a stream index) out of the copies.
    void leave(std::uint64_t w);
    /// Drops what has left from the storage, once it is as long as what is kept.
    void compact();
    /// Gives the missing values stored so far the first finite value, as make_terms does.
    void refill_leading(double value);
    /// Mean, correction and scale of stored window w from its values; returns its seed size.
    double window_terms(std::uint64_t w);
    /// Whether stored window w can be an exact copy (see finish.cpp).
    bool copyable(std::uint64_t w) const;
    /// The left sides of the `stale` windows of t (the windows kept) summed again.
    void recompute_left(const series_terms& t, kept& left, const std::vector<std::uint64_t>& stale,
                        base::stop_flag* stop) const;

    std::uint64_t m_, excl_, keep_, grid_, hash_top_;
    bool normalize_;
    seed_scan seeds_;  // has read every window that arrived

    // Storage: entry 0 of every per-value array is value `base_` of the stream, of every
    // per-window array window `base_` (transitions: from window base_ to base_ + 1). The kept
    // values are [first_, seen_); base_ <= first_, and base_ < first_ once a value has left,
    // so the transition into the oldest kept window stays at hand for the diagonal update.
    std::uint64_t base_, first_, seen_;
    series_terms s_;                           // x, means, scales, flags, df, dg of what is stored
    std::vector<double> raw_;                  // the values as given
    std::vector<std::uint64_t> hash_;          // window hashes
    std::vector<std::uint64_t> next_copy_;     // the next window with the same hash, or none
    kept left_, right_;                        // indices: storage indices, -2 for one that has left
    std::vector<double> arrival_;              // each window's left distance at its arrival
    std::vector<std::int64_t> arrival_index_;  // and its nearest earlier window (stream index)
    copies copies_{*this};

    // The current row: the centred dot products of the newest window J with the earlier
    // windows a, window a's at row_[a - J + row_.size()]: the same slot holds window J - 1's
    // with a - 1, so the diagonal update runs in place.
    std::vector<double> row_;
    bool row_valid_ = false;        // row_ holds the newest window's row
    std::uint64_t since_seed_ = 0;  // rows carried since the last one summed directly

    growing_flags flags_;  // the stand-ins of the values as they arrive (scaled), and their flags
    bool scaled_ = false;  // s_.exponent is chosen: from the first values with a finite one
    // Where the searches for the lowest constant window and the lowest window without a
    // missing value among a new row's columns resume (see first_flagged).
    std::uint64_t next_constant_ = 0, next_valid_ = 0;
};

}  // namespace robust
