#pragma once

// What the drivers do around their parallel regions: the initial values of the private
// profiles, their merge, and the conversion into distances.
#include <cstdint>
#include <limits>

namespace stomp {

/// Initial entry of a profile of scaled correlations (kept by maximum).
inline constexpr double lowest_correlation = std::numeric_limits<double>::lowest();
/// Initial entry of a profile of squared distances (kept by minimum).
inline constexpr double largest_squared_distance = std::numeric_limits<double>::max();

template <bool normalize>
constexpr double initial_entry() {
    return normalize ? lowest_correlation : largest_squared_distance;
}

/// P[i] = private profile 0, then each later profile g in order wins where it is strictly
/// better: larger correlations (normalize), smaller squared distances (raw).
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
