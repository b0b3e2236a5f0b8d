// Row kernel of the AB-join (STOMP: Zhu et al., "Matrix Profile II", ICDM 2016).
//
// Rows are the windows j of T2, columns the windows k of T1. A call folds the rows
// [row_begin, row_end) into the task's profile P, one entry per column:
//
//   QT(j, k) = sum over p = 0 .. m-1 of T1[k+p] * T2[j+p]
//   z-normalized: c(j, k)  = (QT - m * mu1[k] * mu2[j]) * inv_sigma1[k] * inv_sigma2[j]
//                 kept by maximum (m times the Pearson correlation; larger is closer)
//   raw:          d2(j, k) = sq1[k] + sq2[j] - 2 * QT, kept by minimum
//
// The first row of a call is summed directly. Every following row takes its dot products
// from the previous row along the diagonal,
//
//   QT(j, k) = QT(j-1, k-1) + T1[k+m-1] * T2[j+m-1] - T1[k-1] * T2[j-1],
//
// except column 0, which has no predecessor and is summed again. Only two rows of dot
// products exist at a time, in one scratch array.
//
// Every loop over the columns runs four entries at a time, then two, then one, and all
// three widths share one body written over the lane type, so an entry gets exactly the
// same operations wherever it falls and the result does not depend on the blocking.
#include "stomp/abjoin_rows.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "stomp/lanes.hpp"

namespace stomp {

namespace {

namespace ln = lanes;

// The fold rule: a candidate replaces the stored value only when strictly better, so a NaN
// candidate never enters and an equal one leaves the stored value as it is.
template <class V>
V larger(V kept, V cand) {
    return ln::select(ln::greater(cand, kept), cand, kept);
}
template <class V>
V smaller(V kept, V cand) {
    return ln::select(ln::less(cand, kept), cand, kept);
}

/// Runs body(v, k) over the columns [begin, end): blocks of four, one of two, one single.
template <class Body>
inline void for_columns(std::uint64_t begin, std::uint64_t end, Body&& body) {
    std::uint64_t k = begin;
    for (; k + 4 <= end; k += 4) body(ln::vec4{}, k);
    if (k + 2 <= end) {
        body(ln::vec2{}, k);
        k += 2;
    }
    if (k < end) body(double{}, k);
}

/// The window statistics a kernel reads: means and inverse deviations, or sums of squares.
template <bool normalize>
struct series_stats;
template <>
struct series_stats<true> {
    const double *mu1, *inv_sigma1, *mu2, *inv_sigma2;
};
template <>
struct series_stats<false> {
    const double *sq1, *sq2;
};

/// The candidate of every column of row j, from that column's dot product.
template <bool normalize>
class row_terms;

template <>
class row_terms<true> {
  public:
    row_terms(const series_stats<true>& s, double md, std::uint64_t j)
        : s_(s), md_(md), mu2_(s.mu2[j]), inv_sigma2_(s.inv_sigma2[j]), minus_a_(-(md * mu2_)) {}

    /// (inv_sigma2[j] * inv_sigma1[k]) * (qt - (m * mu2[j]) * mu1[k]), the difference fused.
    template <class V>
    V candidate(V qt, std::uint64_t k) const {
        const V scale = ln::mul(ln::splat<V>(inv_sigma2_), ln::load<V>(s_.inv_sigma1 + k));
        return ln::mul(scale, ln::fma(ln::splat<V>(minus_a_), ln::load<V>(s_.mu1 + k), qt));
    }

    /// Column 0 of a following row forms its mean product from the side of T1:
    /// (inv_sigma1[0] * inv_sigma2[j]) * (qt - (m * mu1[0]) * mu2[j]).
    double first_column(double qt) const {
        return (s_.inv_sigma1[0] * inv_sigma2_) * std::fma(-(md_ * s_.mu1[0]), mu2_, qt);
    }

    template <class V>
    static V keep(V kept, V cand) {
        return larger(kept, cand);
    }

  private:
    const series_stats<true>& s_;
    double md_, mu2_, inv_sigma2_, minus_a_;
};

template <>
class row_terms<false> {
  public:
    row_terms(const series_stats<false>& s, double, std::uint64_t j) : s_(s), sq2_(s.sq2[j]) {}

    /// (sq1[k] + sq2[j]) - 2 * qt, the doubled product subtracted with one rounding.
    template <class V>
    V candidate(V qt, std::uint64_t k) const {
        return ln::fma(ln::splat<V>(-2.0), qt,
                       ln::add(ln::splat<V>(sq2_), ln::load<V>(s_.sq1 + k)));
    }

    /// (sq2[j] + sq1[0]) - (qt + qt): doubling is exact, so this equals the fused form.
    double first_column(double qt) const { return (sq2_ + s_.sq1[0]) - (qt + qt); }

    template <class V>
    static V keep(V kept, V cand) {
        return smaller(kept, cand);
    }

  private:
    const series_stats<false>& s_;
    double sq2_;
};

/// QT of T1[0 .. m-1] with t2[0 .. m-1] in four lanes: partial sums s0..s3 of rounded
/// products over the largest multiple of four terms, combined as (s0 + s2, s1 + s3); two
/// remaining terms fused into these halves, the halves added, a last term fused in.
double four_lane_sum(const double* T1, const double* t2, std::uint64_t m) {
    double c0 = 0.0, c1 = 0.0;
    std::uint64_t w = 0;
    if (m >= 4) {
        ln::vec4 s = ln::splat<ln::vec4>(0.0);
        for (; w + 4 <= m; w += 4)
            s = ln::add(s, ln::mul(ln::load<ln::vec4>(T1 + w), ln::load<ln::vec4>(t2 + w)));
        c0 = ln::lane(s, 0) + ln::lane(s, 2);
        c1 = ln::lane(s, 1) + ln::lane(s, 3);
    }
    const std::uint64_t q = m - w;
    if (q == 0) return c1 + c0;
    if (q >= 2) {
        c0 = std::fma(t2[w], T1[w], c0);
        c1 = std::fma(t2[w + 1], T1[w + 1], c1);
        w += 2;
        if (q == 2) return c1 + c0;
    }
    return std::fma(t2[w], T1[w], c1 + c0);
}

template <bool normalize>
void fold_rows(const double* T1, const double* T2, const series_stats<normalize>& s, double* P,
               std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end) {
    using terms = row_terms<normalize>;
    if (row_begin >= row_end) return;
    const std::uint64_t l1 = n1 - m + 1;
    const double md = static_cast<double>(m);
    std::vector<double> scratch(2 * l1);
    double* prev = scratch.data();
    double* cur = prev + l1;

    // First row: m sweeps over the row, one fused term per column and sweep.
    const std::uint64_t r = row_begin;
    for (std::uint64_t p = 0; p < m; ++p) {
        const double t2 = T2[r + p];
        for_columns(0, l1, [&](auto v, std::uint64_t k) {
            using V = decltype(v);
            ln::store(prev + k,
                      ln::fma(ln::load<V>(T1 + k + p), ln::splat<V>(t2), ln::load<V>(prev + k)));
        });
    }
    {
        const terms row(s, md, r);
        for_columns(0, l1, [&](auto v, std::uint64_t k) {
            using V = decltype(v);
            ln::store(P + k,
                      terms::keep(ln::load<V>(P + k), row.candidate(ln::load<V>(prev + k), k)));
        });
    }

    // Following rows: column 0 summed again, the others carried along the diagonal.
    for (std::uint64_t j = r + 1; j < row_end; ++j) {
        const terms row(s, md, j);
        cur[0] = four_lane_sum(T1, T2 + j, m);
        P[0] = terms::keep(P[0], row.first_column(cur[0]));

        // The entering product is added first, the leaving one subtracted second.
        const double entering = T2[j + m - 1], minus_leaving = -T2[j - 1];
        for_columns(1, l1, [&](auto v, std::uint64_t k) {
            using V = decltype(v);
            const V qt = ln::fma(ln::load<V>(T1 + k - 1), ln::splat<V>(minus_leaving),
                                 ln::fma(ln::load<V>(T1 + k + m - 1), ln::splat<V>(entering),
                                         ln::load<V>(prev + k - 1)));
            ln::store(cur + k, qt);
            ln::store(P + k, terms::keep(ln::load<V>(P + k), row.candidate(qt, k)));
        });
        std::swap(prev, cur);
    }
}

}  // namespace

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* mu1, const double* inv_sigma1,
                 const double* mu2, const double* inv_sigma2, double* P, std::uint64_t n1,
                 std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end) {
    static_assert(normalize, "means and deviations belong to the z-normalized join");
    fold_rows<true>(T1, T2, {mu1, inv_sigma1, mu2, inv_sigma2}, P, n1, m, row_begin, row_end);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* sq1, const double* sq2,
                 double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                 std::uint64_t row_end) {
    static_assert(!normalize, "sums of squares belong to the raw join");
    fold_rows<false>(T1, T2, {sq1, sq2}, P, n1, m, row_begin, row_end);
}

template void abjoin_rows<true>(const double*, const double*, const double*, const double*,
                                const double*, const double*, double*, std::uint64_t, std::uint64_t,
                                std::uint64_t, std::uint64_t);
template void abjoin_rows<false>(const double*, const double*, const double*, const double*,
                                 double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);

}  // namespace stomp
