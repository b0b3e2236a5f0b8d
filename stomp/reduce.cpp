#include "stomp/reduce.hpp"

#include <cmath>
#include <limits>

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
    // Window i has a partner when i + excl + 1 < l or i > excl; the others form the middle
    // stretch [l - excl - 1, excl], empty once the series is long enough.
    const std::uint64_t begin = l > excl + 1 ? l - excl - 1 : 0;
    const std::uint64_t end = excl + 1 < l ? excl + 1 : l;
    for (std::uint64_t i = begin; i < end; ++i) {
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
