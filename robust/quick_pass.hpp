#pragma once

// The quick pass of a refining self-join: good neighbours for a small share of the pairs.
//
// The series is cut into blocks of r values from an offset drawn from the seed, and the
// self-join of the block means (windows of m / r means, about 1 / r^2 of the pairs) gives every
// coarse window its k nearest coarse windows. Window i at the start of a coarse window then
// meets the windows around each of them: a coarse match says where a good partner lies only to
// within a block, so the r + 1 diagonals around it are compared in i's row. The best of those
// pairs is followed along its diagonal both ways, a few rows at a time, for as long as it finds
// windows a better partner than they had, since the neighbour of window i + 1 is often the
// neighbour of window i shifted by one (the idea of PRESCRIMP: Zhu et al., "Matrix Profile XI",
// ICDM 2018). The coarse matches are taken rank by rank, the nearest of every coarse window
// first, while the budget lasts. Last, the neighbourhoods of the best pairs found are compared
// whole, so that a closest pair a few diagonals beside the one followed is not missed.
//
// Every value kept is a pair's true value, summed along short diagonals of its own. Whether a
// walk goes on depends only on the pairs of its own chunk of coarse windows and on what the
// ranks before found, so the pass finds the same pairs on any number of threads.
#include <cstdint>

#include "base/interrupt.hpp"
#include "robust/kept.hpp"
#include "robust/terms.hpp"

namespace robust {

/// The quick pass over the windows of s (exclusion zone `excl`) with about `budget` pairs, its
/// blocks cut from an offset drawn from `seed`, into the self-join sides `left` and `right`
/// (indexed). Nothing when even blocks of a quarter window cost more than the budget. Every
/// pair compared is added to `pairs` as its work is kept; stopped, what was found is kept and
/// interrupted is thrown.
void quick_pass(const series_terms& s, std::uint64_t excl, bool normalize, std::uint64_t budget,
                std::uint64_t seed, kept& left, kept& right, std::uint64_t& pairs,
                base::stop_flag* stop);

}  // namespace robust
