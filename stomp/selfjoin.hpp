#pragma once

#include <cstdint>

#include "base/export.hpp"
#include "base/interrupt.hpp"
#include "walk/geometry.hpp"

namespace stomp {

/// Self-join matrix profile of T (n values) into P (l = n - m + 1 values): z-normalized
/// Euclidean distances when normalize, raw Euclidean distances otherwise.
template <bool normalize>
TAVIREL_EXPORT void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m);

/// The same self-join, stopping early (and throwing base::interrupted) when `stop` is raised.
template <bool normalize>
void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m, base::stop_flag* stop);

/// The self-join of one series on the calling thread: all rows in one kernel call, straight
/// into P. The batch self-join runs one per series.
template <bool normalize>
void selfjoin_one(const double* T, double* P, std::uint64_t n, std::uint64_t m,
                  base::stop_flag* stop);

/// Exclusion zone of a window of m values: ceil(m / 4), computed in double.
std::uint64_t exclusion_zone(std::uint64_t m);

/// First row of task k of t when W rows are split so each task gets the same number of pairs.
std::uint64_t row_split(std::uint64_t k, int t, std::uint64_t W);

}  // namespace stomp
