#pragma once

// Four doubles at a time with AVX2 and FMA. Included only by the translation unit compiled for
// AVX2. Partial blocks use masked loads and stores (vmaskmovpd), which touch nothing past the
// last lane asked for.
#include <immintrin.h>

#include <cstdint>

namespace walk::lanes {

struct avx2 {
    using vec = __m256d;
    static constexpr unsigned width = 4;
    /// Rows swept together by the row walk: with sixteen registers, more would spill.
    static constexpr unsigned rows = 2;

    static __m256i first(unsigned n) {
        const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)), lane);
    }

    static vec load(const double* p) { return _mm256_loadu_pd(p); }
    static vec load_n(const double* p, unsigned n) { return _mm256_maskload_pd(p, first(n)); }
    static void store(double* p, vec v) { _mm256_storeu_pd(p, v); }
    static void store_n(double* p, vec v, unsigned n) { _mm256_maskstore_pd(p, first(n), v); }
    static vec splat(double x) { return _mm256_set1_pd(x); }

    static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
    static vec sub(vec a, vec b) { return _mm256_sub_pd(a, b); }
    static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
    static vec div(vec a, vec b) { return _mm256_div_pd(a, b); }
    /// The correctly rounded square root.
    static vec sqrt(vec a) { return _mm256_sqrt_pd(a); }
    /// a * b + c, rounded once.
    static vec fma(vec a, vec b, vec c) { return _mm256_fmadd_pd(a, b, c); }
    /// a > b ? a : b, lane by lane: b on ties and wherever either is NaN.
    static vec max(vec a, vec b) { return _mm256_max_pd(a, b); }
    /// a < b ? a : b, lane by lane: b on ties and wherever either is NaN.
    static vec min(vec a, vec b) { return _mm256_min_pd(a, b); }
    /// |a|, lane by lane.
    static vec abs(vec a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    /// The doubles whose bits are half the bits of a (rounded down) plus k, lane by lane.
    static vec half_bits_plus(vec a, std::uint64_t k) {
        const __m256i half = _mm256_srli_epi64(_mm256_castpd_si256(a), 1);
        return _mm256_castsi256_pd(
            _mm256_add_epi64(half, _mm256_set1_epi64x(static_cast<long long>(k))));
    }
    /// `next` in the first n lanes, `kept` in the others.
    static vec first_of(vec next, vec kept, unsigned n) {
        return _mm256_blendv_pd(kept, next, _mm256_castsi256_pd(first(n)));
    }

    using mask = __m256d;
    /// Lanes where a > b, and where a < b (false wherever either is NaN).
    static mask greater(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static mask less(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    /// Lanes where a <= b (false wherever either is NaN).
    static mask at_most(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static bool any(mask m) { return _mm256_movemask_pd(m) != 0; }
    /// Bit i set where lane i of m is.
    static unsigned bits(mask m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    /// m ? a : b, lane by lane.
    static vec select(mask m, vec a, vec b) { return _mm256_blendv_pd(b, a, m); }
    /// m restricted to the first n lanes.
    static mask first_n(mask m, unsigned n) {
        return _mm256_and_pd(m, _mm256_castsi256_pd(first(n)));
    }
    /// [k, k + 1, k + 2, k + 3]
    static vec iota(double k) {
        return _mm256_add_pd(_mm256_set1_pd(k), _mm256_set_pd(3, 2, 1, 0));
    }

    /// [prev[3], cur[0], cur[1], cur[2]]: cur moved up one lane, prev's last lane shifted in.
    static vec shift_in(vec prev, vec cur) {
        return _mm256_shuffle_pd(_mm256_permute2f128_pd(prev, cur, 0x21), cur, 0b0101);
    }

    static double lane(vec v, unsigned i) {
        alignas(32) double x[4];
        _mm256_store_pd(x, v);
        return x[i];
    }
};

}  // namespace walk::lanes
