#pragma once

// What the drivers do around their parallel regions: the initial values of the private
// profiles, their merge, and the conversion into distances.
#include <cstdint>

namespace stomp {

/// P[i] = private profile 0, then each later profile g in order offered to it by the keep rule
/// (walk/keep.hpp): larger correlations (normalize), smaller squared distances (raw). Profiles
/// start at walk::initial_value and never hold a NaN.
template <bool normalize>
void merge(const double* privates, double* P, std::uint64_t t, std::uint64_t l);

/// A self-join window with no admissible partner at all (no k with |i - k| > excl) still holds
/// the initial lowest value; it becomes 0, so it reports the distance sqrt(2m). A window that
/// had partners whose candidates were all NaN keeps the lowest value and reports +inf.
void floor_unpaired(double* P, std::uint64_t l, std::uint64_t excl);

/// P[i] = sqrt(2m * (1 - P[i]/m)) with 1 - P[i]/m as one fma; nothing clamped.
void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m);
/// P[i] = +inf where P[i] still holds the initial largest value, else sqrt(P[i]).
void squared_to_distances(double* P, std::uint64_t l);

}  // namespace stomp
