#pragma once

// The few AVX2 operations the kernels need, four doubles (vec4) or two (vec2) at a time.
// Each wrapper is one instruction, so a kernel written with them performs exactly the
// operations of its scalar form, lane by lane.
#include <immintrin.h>

namespace stomp::simd {

using vec4 = __m256d;
using vec2 = __m128d;

inline vec4 load4(const double* p) { return _mm256_loadu_pd(p); }
inline vec2 load2(const double* p) { return _mm_loadu_pd(p); }
inline void store(double* p, vec4 v) { _mm256_storeu_pd(p, v); }
inline void store(double* p, vec2 v) { _mm_storeu_pd(p, v); }
inline vec4 splat4(double x) { return _mm256_set1_pd(x); }
inline vec2 splat2(double x) { return _mm_set1_pd(x); }

inline vec4 add(vec4 a, vec4 b) { return _mm256_add_pd(a, b); }
inline vec2 add(vec2 a, vec2 b) { return _mm_add_pd(a, b); }
inline vec4 mul(vec4 a, vec4 b) { return _mm256_mul_pd(a, b); }
inline vec2 mul(vec2 a, vec2 b) { return _mm_mul_pd(a, b); }
/// a * b + c, rounded once.
inline vec4 fma(vec4 a, vec4 b, vec4 c) { return _mm256_fmadd_pd(a, b, c); }
inline vec2 fma(vec2 a, vec2 b, vec2 c) { return _mm_fmadd_pd(a, b, c); }
inline vec4 sqrt(vec4 a) { return _mm256_sqrt_pd(a); }
inline vec2 sqrt(vec2 a) { return _mm_sqrt_pd(a); }

/// Lanes where a > b (false when either is NaN).
inline vec4 greater(vec4 a, vec4 b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
inline vec2 greater(vec2 a, vec2 b) { return _mm_cmp_pd(a, b, _CMP_GT_OQ); }
/// Lanes where a < b (false when either is NaN).
inline vec4 less(vec4 a, vec4 b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
inline vec2 less(vec2 a, vec2 b) { return _mm_cmp_pd(a, b, _CMP_LT_OQ); }
/// Lanes where a == b.
inline vec4 equal(vec4 a, vec4 b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
inline vec2 equal(vec2 a, vec2 b) { return _mm_cmp_pd(a, b, _CMP_EQ_OQ); }
/// mask ? if_set : if_clear, lane by lane.
inline vec4 select(vec4 mask, vec4 if_set, vec4 if_clear) {
    return _mm256_blendv_pd(if_clear, if_set, mask);
}
inline vec2 select(vec2 mask, vec2 if_set, vec2 if_clear) {
    return _mm_blendv_pd(if_clear, if_set, mask);
}

/// a > b ? a : b, lane by lane: b on ties and wherever either is NaN (one maxpd).
inline vec4 max(vec4 a, vec4 b) { return _mm256_max_pd(a, b); }
inline vec2 max(vec2 a, vec2 b) { return _mm_max_pd(a, b); }
/// a < b ? a : b, lane by lane: b on ties and wherever either is NaN (one minpd).
inline vec4 min(vec4 a, vec4 b) { return _mm256_min_pd(a, b); }
inline vec2 min(vec2 a, vec2 b) { return _mm_min_pd(a, b); }

/// [prev[3], cur[0], cur[1], cur[2]]: cur moved up one lane, prev's last lane shifted in.
inline vec4 shift_in(vec4 prev, vec4 cur) {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(prev, cur, 0x21), cur, 0b0101);
}

/// [prev[1], cur[0]]: the two-lane form of shift_in.
inline vec2 shift_in(vec2 prev, vec2 cur) { return _mm_shuffle_pd(prev, cur, 0b01); }

}  // namespace stomp::simd
