#pragma once

// A self-join that refines: its pairs are cut into bands of diagonals, each band into pieces of
// rows, walked in a seeded random order, so that every stop leaves a profile spread evenly over
// the series. A quick pass first
// finds good neighbours cheaply: the series is cut into blocks of r values, and the self-join
// of the block means (windows of m / r means, about 1 / r^2 of the work) names for every r-th
// window its likely nearest windows. Each such pair is then walked exactly with the pairs
// around it, the diagonals within r / 2 over 2 r + 1 rows, since the neighbour of window i + 1 is
// often the neighbour of window i shifted by one (the idea of PRESCRIMP: Zhu et al., "Matrix
// Profile XI", ICDM 2018).
//
// Every kept entry is the value of a real pair, so each distance reported is the true distance
// to the reported window, never below the exact one. A band is walked in the whole join's grid
// blocks of rows, each seeded at its first row, so its cells get the whole join's bits; the kept
// sides of all bands merged entry by entry (better value, then lower index) are the whole join's,
// in any order and on any number of threads. The quick pass's values, and those of the whole
// rows compared for the farthest windows, are summed otherwise, so once every band is walked
// they are left out and the profile is the whole join's bit for bit.
#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"
#include "robust/join_args.hpp"
#include "robust/kept.hpp"
#include "robust/terms.hpp"

namespace robust {

class refinement {
  public:
    refinement(const double* T, std::uint64_t n, std::uint64_t m, const join_options& options,
               std::uint64_t seed);

    /// The AB-join of the windows of T1 against those of T2, refined the same way (bands of
    /// diagonals of the whole rectangle; no quick pass). Its profile is T1's.
    refinement(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2,
               std::uint64_t m, bool normalize, std::uint64_t seed);

    /// Pairs of the whole join, and of the work done so far: the pieces walked and the quick
    /// pass (each sampled window's whole row counted, and every pair walked after it).
    std::uint64_t pairs() const { return pairs_; }
    std::uint64_t pairs_done() const { return pairs_done_ + quick_pairs_; }
    std::uint64_t pieces() const { return order_.size(); }
    std::uint64_t pieces_done() const { return next_; }

    /// The quick pass with the finest blocks whose work fits about `budget` pairs (none when
    /// even blocks of a quarter window do not), cut from an offset drawn from the seed.
    /// Stopped: what was found so far is kept, then interrupted is thrown.
    void quick_pass(std::uint64_t budget, base::stop_flag* stop);

    /// Compares each window i with the windows candidates[c * l + i] of each of `lists` lists
    /// (-1, out of range or within the exclusion zone: none), such as the neighbours a nearby
    /// window length found, and with the pairs around them: windows in a row whose candidates
    /// lie on one side of them, on diagonals that fit in a band of `width`, are walked as that
    /// band, with `reach` rows more at both ends. A candidate on the same diagonal as one of an
    /// earlier list is left to that list. The pairs count as the quick pass's. Stopped: what
    /// was found so far is kept, then interrupted is thrown.
    void try_candidates(const std::int64_t* candidates, std::uint64_t lists, std::uint64_t width,
                        std::uint64_t reach, base::stop_flag* stop);

    /// Walks the next `count` pieces of the order (fewer at its end). Stopped: the pieces
    /// walked to the end count as done (every value folded is a true value either way), then
    /// interrupted is thrown.
    void run(std::uint64_t count, base::stop_flag* stop);

    /// Compares the rows of the windows farthest from their neighbours so far, up to about
    /// `pairs` pairs, each time the farthest window's, until that window's row is whole: then
    /// its distance is exact and no other window (of the self-join's windows that are neither
    /// constant nor missing) is farther. A row is left as soon as its window is nearer a
    /// neighbour than another window is (what it compared is kept). Returns whether the
    /// farthest window's row is whole. Its pairs count as the quick pass's.
    bool settle_farthest(std::uint64_t pairs, base::stop_flag* stop);

    /// The number of pieces after the ones done whose pairs reach `pairs` in all.
    std::uint64_t pieces_for(std::uint64_t pairs) const;

    /// The profile so far, finished as the whole join finishes its sides.
    void profile(const profile_out& out, base::stop_flag* stop) const;

    /// The nearest neighbours so far alone, distance and index per window: about half the
    /// finishing work of `profile` before the end (finish_selfjoin_nearest), its bits once
    /// every band is walked.
    void nearest(double* distance, std::int64_t* index, base::stop_flag* stop) const;

  private:
    /// Whether this is an AB-join (its rows the windows of T2).
    bool ab() const { return rows_.l != 0; }

    /// The order: the diagonals [d_lo, d_hi) of `rows` rows against s_'s windows, cut into
    /// pieces and shuffled by the seed.
    void cut(std::int64_t d_lo, std::int64_t d_hi, std::uint64_t rows);

    struct piece {
        std::uint64_t row_begin, row_end;
        std::int64_t diag_lo, diag_hi;
        std::uint64_t pairs;
    };

    series_terms s_;     // the profile's windows (and the self-join's rows)
    series_terms rows_;  // AB-joins: the windows of T2, walked as rows; else empty
    join_options options_;
    std::vector<piece> order_;
    std::uint64_t seed_;
    std::uint64_t next_ = 0, pairs_ = 0, pairs_done_ = 0, quick_pairs_ = 0;
    kept left_, right_;              // the pieces walked (AB-joins: left_ alone)
    kept quick_left_, quick_right_;  // the quick pass and the settled rows
    struct row_progress {
        std::uint32_t first = 0, done = 0;  // the chunk it starts at; chunks compared around it
    };
    std::vector<row_progress> rows_compared_;  // per window, the chunks of its row compared
};

}  // namespace robust
