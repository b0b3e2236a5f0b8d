#include "stomp/reduce.hpp"

#include <cmath>
#include <limits>

#include "walk/geometry.hpp"
#include "walk/keep.hpp"

namespace stomp {

template <bool normalize>
void merge(const double* privates, double* P, std::uint64_t t, std::uint64_t l) {
    for (std::uint64_t i = 0; i < l; ++i) P[i] = privates[i];
    for (std::uint64_t g = 1; g < t; ++g) {
        const double* other = privates + g * l;
        for (std::uint64_t i = 0; i < l; ++i) P[i] = walk::keep(P[i], other[i], normalize);
    }
}

template void merge<true>(const double*, double*, std::uint64_t, std::uint64_t);
template void merge<false>(const double*, double*, std::uint64_t, std::uint64_t);

void floor_unpaired(double* P, std::uint64_t l, std::uint64_t excl) {
    // The windows from row_count on have no later partner, and those up to excl no earlier
    // one: a stretch in the middle, empty once the series is long enough.
    for (std::uint64_t i = walk::row_count(l, excl); i < l && walk::earlier_end(i, excl) == 0;
         ++i) {
        if (P[i] == walk::initial_value(true)) P[i] = 0.0;
    }
}

void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m) {
    const double md = static_cast<double>(m);
    const double inv_m = 1.0 / md, two_m = md + md;
    for (std::uint64_t i = 0; i < l; ++i) P[i] = std::sqrt(two_m * std::fma(-inv_m, P[i], 1.0));
}

void squared_to_distances(double* P, std::uint64_t l) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::uint64_t i = 0; i < l; ++i) {
        P[i] = P[i] == walk::initial_value(false) ? inf : std::sqrt(P[i]);
    }
}

}  // namespace stomp
