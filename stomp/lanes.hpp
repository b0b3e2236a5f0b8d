#pragma once

// One kernel body for every width: the same operations on four lanes (vec4), two lanes
// (vec2) or one (double). A row runs four-wide, then finishes its tail two-wide and
// one-wide, and every entry sees exactly the same operations whatever lane it falls in.
#include <cmath>
#include <cstdint>

#include "stomp/simd.hpp"

namespace stomp::lanes {

using simd::vec2;
using simd::vec4;

template <class V>
V load(const double* p);
template <>
inline vec4 load<vec4>(const double* p) { return simd::load4(p); }
template <>
inline vec2 load<vec2>(const double* p) { return simd::load2(p); }
template <>
inline double load<double>(const double* p) { return *p; }

template <class V>
V splat(double x);
template <>
inline vec4 splat<vec4>(double x) { return simd::splat4(x); }
template <>
inline vec2 splat<vec2>(double x) { return simd::splat2(x); }
template <>
inline double splat<double>(double x) { return x; }

using simd::add;
using simd::fma;
using simd::greater;
using simd::less;
using simd::max;
using simd::min;
using simd::mul;
using simd::select;
using simd::store;
inline void store(double* p, double x) { *p = x; }
inline double add(double a, double b) { return a + b; }
inline double mul(double a, double b) { return a * b; }
inline double fma(double a, double b, double c) { return std::fma(a, b, c); }
inline bool greater(double a, double b) { return a > b; }
inline bool less(double a, double b) { return a < b; }
inline double select(bool mask, double if_set, double if_clear) { return mask ? if_set : if_clear; }
inline double max(double a, double b) { return a > b ? a : b; }
inline double min(double a, double b) { return a < b ? a : b; }

/// Lane i of v, for the lane-by-lane merge at the end of a row.
inline double lane(vec4 v, int i) {
    alignas(32) double x[4];
    _mm256_store_pd(x, v);
    return x[i];
}
inline double lane(vec2 v, int i) {
    alignas(16) double x[2];
    _mm_store_pd(x, v);
    return x[i];
}
inline double lane(double v, int) { return v; }

/// cur moved up one lane, the last lane of prev shifted in; with one lane, prev itself.
using simd::shift_in;
inline double shift_in(double prev, double) { return prev; }

/// Runs body(v, k) over the columns [begin, end): blocks of four, one of two, one single;
/// v is a value of the lane type of the block.
template <class Body>
inline void for_columns(std::uint64_t begin, std::uint64_t end, Body&& body) {
    std::uint64_t k = begin;
    for (; k + 4 <= end; k += 4) body(vec4{}, k);
    if (k + 2 <= end) {
        body(vec2{}, k);
        k += 2;
    }
    if (k < end) body(double{}, k);
}

}  // namespace stomp::lanes
