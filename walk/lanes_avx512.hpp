#pragma once

// Eight doubles at a time with AVX-512 (F, DQ, VL). Included only by the translation unit
// compiled for AVX-512. Partial blocks use mask registers: masked loads read nothing past the
// last lane asked for, masked stores write nothing there.
// The compiler's own header makes the ignored operand of its intrinsics from a variable left
// uninitialized on purpose (_mm512_undefined_pd), which -Wmaybe-uninitialized reports wherever
// such an intrinsic is inlined: a known false positive, silenced for that header alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

namespace walk::lanes {

struct avx512 {
    using vec = __m512d;
    static constexpr unsigned width = 8;
    /// Rows swept together by the row walk.
    static constexpr unsigned rows = 4;

    static __mmask8 first(unsigned n) { return static_cast<__mmask8>((1u << n) - 1u); }

    static vec load(const double* p) { return _mm512_loadu_pd(p); }
    static vec load_n(const double* p, unsigned n) { return _mm512_maskz_loadu_pd(first(n), p); }
    static void store(double* p, vec v) { _mm512_storeu_pd(p, v); }
    static void store_n(double* p, vec v, unsigned n) { _mm512_mask_storeu_pd(p, first(n), v); }
    static vec splat(double x) { return _mm512_set1_pd(x); }

    static vec add(vec a, vec b) { return _mm512_add_pd(a, b); }
    static vec sub(vec a, vec b) { return _mm512_sub_pd(a, b); }
    static vec mul(vec a, vec b) { return _mm512_mul_pd(a, b); }
    static vec div(vec a, vec b) { return _mm512_div_pd(a, b); }
    /// The correctly rounded square root.
    static vec sqrt(vec a) { return _mm512_sqrt_pd(a); }
    /// a * b + c, rounded once.
    static vec fma(vec a, vec b, vec c) { return _mm512_fmadd_pd(a, b, c); }
    /// a > b ? a : b, lane by lane: b on ties and wherever either is NaN.
    static vec max(vec a, vec b) { return _mm512_max_pd(a, b); }
    /// a < b ? a : b, lane by lane: b on ties and wherever either is NaN.
    static vec min(vec a, vec b) { return _mm512_min_pd(a, b); }
    /// |a|, lane by lane.
    static vec abs(vec a) { return _mm512_abs_pd(a); }
    /// The doubles whose bits are half the bits of a (rounded down) plus k, lane by lane.
    static vec half_bits_plus(vec a, std::uint64_t k) {
        const __m512i half = _mm512_srli_epi64(_mm512_castpd_si512(a), 1);
        return _mm512_castsi512_pd(
            _mm512_add_epi64(half, _mm512_set1_epi64(static_cast<long long>(k))));
    }
    /// `next` in the first n lanes, `kept` in the others.
    static vec first_of(vec next, vec kept, unsigned n) {
        return _mm512_mask_mov_pd(kept, first(n), next);
    }

    using mask = __mmask8;
    /// Lanes where a > b, and where a < b (false wherever either is NaN).
    static mask greater(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static mask less(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    /// Lanes where a <= b (false wherever either is NaN).
    static mask at_most(vec a, vec b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static bool any(mask m) { return m != 0; }
    /// Bit i set where lane i of m is.
    static unsigned bits(mask m) { return m; }
    /// m ? a : b, lane by lane.
    static vec select(mask m, vec a, vec b) { return _mm512_mask_blend_pd(m, b, a); }
    /// m restricted to the first n lanes.
    static mask first_n(mask m, unsigned n) { return static_cast<mask>(m & first(n)); }
    /// [k, k + 1, ..., k + 7]
    static vec iota(double k) {
        return _mm512_add_pd(_mm512_set1_pd(k), _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0));
    }

    /// [prev[7], cur[0], ..., cur[6]]: cur moved up one lane, prev's last lane shifted in.
    static vec shift_in(vec prev, vec cur) {
        return _mm512_castsi512_pd(
            _mm512_alignr_epi64(_mm512_castpd_si512(cur), _mm512_castpd_si512(prev), 7));
    }

    static double lane(vec v, unsigned i) {
        alignas(64) double x[8];
        _mm512_store_pd(x, v);
        return x[i];
    }
};

}  // namespace walk::lanes
