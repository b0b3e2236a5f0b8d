// The multidimensional walk's lower bound of a square root, read off the bits: below the root
// (by the margin its sums rely on) and within 8% of it for every normal double, at most 2^-510
// above it below the normal range, and past 2^500 for +inf.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "robust/multi_kernel_bodies.hpp"
#include "walk/lanes_scalar.hpp"

namespace {

double bound(double s) { return robust::root_below<walk::lanes::scalar>(s); }

double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

/// Values of [1, 4) where the bound is at its closest to the root: the ends of the linear
/// pieces (where the exponent of s or of the bound steps), and a dense sweep between them.
std::vector<double> testing_points() {
    std::vector<double> t{1.0, std::nextafter(2.0, 0.0), 2.0, std::nextafter(4.0, 0.0)};
    const std::uint64_t lo = (bits_of(1.0) >> 1) + robust::root_below_bits;
    const std::uint64_t hi = (bits_of(4.0) >> 1) + robust::root_below_bits;
    for (std::uint64_t e = (lo >> 52) + 1; (e << 52) <= hi; ++e) {
        const std::uint64_t first = 2 * ((e << 52) - robust::root_below_bits);
        for (std::uint64_t b = first - 2; b <= first + 1; ++b) t.push_back(from_bits(b));
    }
    for (int q = 0; q < 300000; ++q) t.push_back(1.0 + 3.0 * q / 300000.0);
    return t;
}

bool below_and_near_the_root_of_normal_values() {
    const std::vector<double> points = testing_points();
    for (int scale : {-1022, -600, -2, 0, 2, 600, 1020}) {  // even: the bound scales with s
        for (double t : points) {
            const double s = std::ldexp(t, scale), root = std::sqrt(s), low = bound(s);
            CHECK(low <= root * (1.0 - 0x1p-21));
            CHECK(low >= root * 0.92);
        }
    }
    return true;
}

bool at_most_slightly_above_the_root_below_the_normal_range() {
    for (double s : {0.0, std::numeric_limits<double>::denorm_min(), 1e-310,
                     std::nextafter(std::numeric_limits<double>::min(), 0.0)}) {
        CHECK(bound(s) <= std::sqrt(s) + 0x1p-510);
    }
    return true;
}

bool past_the_cap_for_infinity() {
    CHECK(bound(std::numeric_limits<double>::infinity()) > 0x1p500);
    CHECK(bound(std::numeric_limits<double>::max()) <=
          std::sqrt(std::numeric_limits<double>::max()));
    return true;
}

}  // namespace

RUN_TESTS(below_and_near_the_root_of_normal_values,
          at_most_slightly_above_the_root_below_the_normal_range, past_the_cap_for_infinity)
