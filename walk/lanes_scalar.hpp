#pragma once

// One double at a time, for processors without AVX2. The same operations as the vector lane
// sets: fma is the correctly rounded fused multiply-add, max and min keep the second operand on
// ties and NaN, as the vector instructions do.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace walk::lanes {

struct scalar {
    using vec = double;
    static constexpr unsigned width = 1;
    /// Rows swept together by the row walk.
    static constexpr unsigned rows = 2;

    static vec load(const double* p) { return *p; }
    static vec load_n(const double* p, unsigned n) { return n > 0 ? *p : 0.0; }
    static void store(double* p, vec v) { *p = v; }
    static void store_n(double* p, vec v, unsigned n) {
        if (n > 0) *p = v;
    }
    static vec splat(double x) { return x; }

    static vec add(vec a, vec b) { return a + b; }
    static vec sub(vec a, vec b) { return a - b; }
    static vec mul(vec a, vec b) { return a * b; }
    static vec div(vec a, vec b) { return a / b; }
    /// The correctly rounded square root.
    static vec sqrt(vec a) { return std::sqrt(a); }
    /// a * b + c, rounded once.
    static vec fma(vec a, vec b, vec c) { return std::fma(a, b, c); }
    /// a > b ? a : b: b on ties and when either is NaN.
    static vec max(vec a, vec b) { return a > b ? a : b; }
    /// a < b ? a : b: b on ties and when either is NaN.
    static vec min(vec a, vec b) { return a < b ? a : b; }
    static vec abs(vec a) { return std::fabs(a); }
    /// The double whose bits are half the bits of a (rounded down) plus k.
    static vec half_bits_plus(vec a, std::uint64_t k) {
        std::uint64_t bits;
        std::memcpy(&bits, &a, sizeof bits);
        bits = (bits >> 1) + k;
        std::memcpy(&a, &bits, sizeof a);
        return a;
    }
    static vec first_of(vec next, vec kept, unsigned n) { return n > 0 ? next : kept; }

    using mask = bool;
    static mask greater(vec a, vec b) { return a > b; }
    static mask less(vec a, vec b) { return a < b; }
    static mask at_most(vec a, vec b) { return a <= b; }
    static bool any(mask m) { return m; }
    static unsigned bits(mask m) { return m ? 1u : 0u; }
    static vec select(mask m, vec a, vec b) { return m ? a : b; }
    static mask first_n(mask m, unsigned n) { return m && n > 0; }
    static vec iota(double k) { return k; }

    /// With one lane, the value before cur is prev itself.
    static vec shift_in(vec prev, vec) { return prev; }

    static double lane(vec v, unsigned) { return v; }
};

}  // namespace walk::lanes
