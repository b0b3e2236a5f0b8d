#pragma once

// What the drivers do around their parallel regions: the initial values of the private
// profiles, the merge of the private profiles, and the conversion into distances.
#include <cstdint>
#include <limits>

namespace stomp {

/// Initial entry of a profile of scaled correlations (kept by maximum).
inline constexpr double lowest_correlation = std::numeric_limits<double>::lowest();
/// Initial entry of a profile of squared distances (kept by minimum).
inline constexpr double largest_squared_distance = std::numeric_limits<double>::max();

/// P[i] = private profile 0, then every later profile g wins where P[i] > it fails.
void merge_max(const double* privates, double* P, std::uint64_t t, std::uint64_t l);
/// P[i] = private profile 0, then every later profile g wins where it is smaller.
void merge_min(const double* privates, double* P, std::uint64_t t, std::uint64_t l);

/// Among the first min(excl + 1, l) windows of a self-join, the ones no candidate reached
/// (still at the initial lowest value) become 0, so they report the distance sqrt(2m).
void floor_unreached(double* P, std::uint64_t l, std::uint64_t excl);

/// P[i] = sqrt(2m * (1 - P[i]/m)) with 1 - P[i]/m as one fma; nothing clamped.
void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m);
/// P[i] = +inf where P[i] still holds the initial largest value, else sqrt(P[i]).
void squared_to_distances(double* P, std::uint64_t l);

}  // namespace stomp
