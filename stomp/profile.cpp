/*
 * Merges per-task private profiles into one and converts the merged values into distances. The
 * merges read t private profiles of l entries laid end to end. Each routine runs four-wide with
 * simd vectors over the largest multiple of four entries, then finishes the rest one at a time
 * with the same comparison or formula. The conversions work in place on P.
 */
#include "stomp/profile.hpp"

#include <cmath>

#include "stomp/simd.hpp"

namespace stomp {

namespace sd = simd;

// With t = 1 the result is a plain copy of profile 0; each later profile g starts at privates +
// g*l.
void merge_max(const double* privates, double* P, std::uint64_t t, std::uint64_t l) {
    for (std::uint64_t i = 0; i < l; ++i) P[i] = privates[i];
    for (std::uint64_t g = 1; g < t; ++g) {
        const double* other = privates + g * l;
        std::uint64_t i = 0;
        for (; i + 4 <= l; i += 4) {
            sd::store(P + i, sd::max(sd::load4(P + i), sd::load4(other + i)));
        }
        for (; i < l; ++i) P[i] = P[i] > other[i] ? P[i] : other[i];
    }
}

void merge_min(const double* privates, double* P, std::uint64_t t, std::uint64_t l) {
    for (std::uint64_t i = 0; i < l; ++i) P[i] = privates[i];
    for (std::uint64_t g = 1; g < t; ++g) {
        const double* other = privates + g * l;
        std::uint64_t i = 0;
        for (; i + 4 <= l; i += 4) {
            sd::store(P + i, sd::min(sd::load4(other + i), sd::load4(P + i)));
        }
        for (; i < l; ++i) P[i] = other[i] < P[i] ? other[i] : P[i];
    }
}

// Example: l = 100 and excl = 3 visit entries 0 to 3; with l = 2 only entries 0 and 1 are visited.
void floor_unreached(double* P, std::uint64_t l, std::uint64_t excl) {
    const std::uint64_t end = excl + 1 < l ? excl + 1 : l;
    for (std::uint64_t i = 0; i < end; ++i) {
        if (P[i] == lowest_correlation) P[i] = 0.0;
    }
}

// Example: m = 4 and P[i] = 4 give sqrt(8 * 0) = 0, while P[i] = 0 gives sqrt(8), the value
// floor_unreached arranges for unreached windows.
void correlations_to_distances(double* P, std::uint64_t l, std::uint64_t m) {
    const double md = static_cast<double>(m);
    const double inv_m = 1.0 / md, two_m = md + md;
    const sd::vec4 minus_inv_m4 = sd::splat4(-inv_m), two_m4 = sd::splat4(two_m),
                   one4 = sd::splat4(1.0);
    std::uint64_t i = 0;
    for (; i + 4 <= l; i += 4) {
        sd::store(P + i, sd::sqrt(sd::mul(two_m4, sd::fma(minus_inv_m4, sd::load4(P + i), one4))));
    }
    for (; i < l; ++i) P[i] = std::sqrt(two_m * std::fma(-inv_m, P[i], 1.0));
}

// The equality test turns unreached entries into +inf rather than taking the square root of the
// largest double.
void squared_to_distances(double* P, std::uint64_t l) {
    const double inf = std::numeric_limits<double>::infinity();
    const sd::vec4 unreached4 = sd::splat4(largest_squared_distance), inf4 = sd::splat4(inf);
    std::uint64_t i = 0;
    for (; i + 4 <= l; i += 4) {
        const sd::vec4 d2 = sd::load4(P + i);
        sd::store(P + i, sd::select(sd::equal(d2, unreached4), inf4, sd::sqrt(d2)));
    }
    for (; i < l; ++i) P[i] = P[i] == largest_squared_distance ? inf : std::sqrt(P[i]);
}

}  // namespace stomp
