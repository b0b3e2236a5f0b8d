#pragma once

// The pair policies of the self-join and AB-join engines: what the row walk (walk/row_walk.hpp)
// reads for the recurrence, how it seeds a row, what value a pair gets and how the value is kept.
//
// Dot products carried along the diagonals, with the values entering and leaving the windows:
//
//   QT(j, k) = fma(T[k-1], -T[j-1], fma(T[k+m-1], T[j+m-1], QT(j-1, k-1)))
//
// z-normalized: c(j, k)  = (inv_sigma_j * inv_sigma_k) * (QT - (m mu_j) mu_k), the difference
//               fused; m times the Pearson correlation, larger is closer.
// raw:          d2(j, k) = (sq_j + sq_k) - 2 QT, the subtraction fused; smaller is closer.
//
// Values are kept by the strict rule (walk/keep.hpp).
#include <cmath>
#include <cstdint>

#include "walk/keep.hpp"
#include "walk/row_walk.hpp"

namespace stomp {

/// The dot product of T1[0 .. m-1] and t2[0 .. m-1] in four lanes: partial sums s0 .. s3 of
/// rounded products over the largest multiple of four terms, combined as (s0 + s2, s1 + s3);
/// two remaining terms fused into these halves, the halves added, a last term fused in.
template <class L>
double four_lane_sum(const double* T1, const double* t2, std::uint64_t m) {
    double c0 = 0.0, c1 = 0.0;
    std::uint64_t w = 0;
    if (m >= 4) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (; w + 4 <= m; w += 4) {
            s0 = s0 + T1[w] * t2[w];
            s1 = s1 + T1[w + 1] * t2[w + 1];
            s2 = s2 + T1[w + 2] * t2[w + 2];
            s3 = s3 + T1[w + 3] * t2[w + 3];
        }
        c0 = s0 + s2;
        c1 = s1 + s3;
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

/// The windows of a series and their terms: means and inverse deviations (z-normalized) or
/// sums of squares (raw).
struct series_view {
    const double* T;
    const double* mu;
    const double* inv_sigma;
    const double* sq;
};

/// Rows are windows of `rows`, columns windows of `cols`. The self-join (self: both the same
/// series) folds each pair into its column's entry and into its row's own entry, so one
/// evaluation serves both windows; the AB-join keeps only the columns' entries.
template <class L, bool normalize, bool self>
struct stomp_pairs : walk::strict_keep<L, normalize> {
    /// Only column 0 starts diagonals in this engine's geometries.
    static constexpr bool seeds_columns = false;
    using vec = typename L::vec;
    using walk::strict_keep<L, normalize>::keep;

    series_view rows, cols;
    double* P;
    std::uint64_t m;
    const double* lead;   // cols.T + m: lead[k-1] = T[k+m-1] enters window k
    const double* trail;  // cols.T: trail[k-1] = T[k-1] leaves it

    stomp_pairs(const series_view& row_series, const series_view& col_series, double* profile,
                std::uint64_t window)
        : rows(row_series),
          cols(col_series),
          P(profile),
          m(window),
          lead(col_series.T + window),
          trail(col_series.T) {}

    struct row {
        vec lead, trail;
        vec a, b;  // z: inv_sigma_j and -(m mu_j); raw: sq_j
    };
    struct held {
        vec v;  // the self-join's row entry, lane by lane
    };

    row enter(std::uint64_t j) const {
        row w;
        w.lead = L::splat(rows.T[j + m - 1]);
        w.trail = L::splat(j > 0 ? -rows.T[j - 1] : 0.0);
        if constexpr (normalize) {
            w.a = L::splat(rows.inv_sigma[j]);
            w.b = L::splat(-(static_cast<double>(m) * rows.mu[j]));
        } else {
            w.a = L::splat(rows.sq[j]);
        }
        return w;
    }

    template <class B>
    vec value(const row& w, const B& blk, vec qt) const {
        if constexpr (normalize) {
            return L::mul(L::mul(w.a, blk.at(cols.inv_sigma)), L::fma(w.b, blk.at(cols.mu), qt));
        } else {
            return L::fma(L::splat(-2.0), qt, L::add(w.a, blk.at(cols.sq)));
        }
    }

    template <class B>
    void fold_columns(const B& blk, std::uint64_t, const vec* values, unsigned count) const {
        vec kept = blk.at(P);
        for (unsigned i = 0; i < count; ++i) kept = keep(kept, values[i]);
        blk.put(P, kept);
    }

    held row_start(std::uint64_t j) const {
        if constexpr (self) {
            return {L::splat(P[j])};
        } else {
            return {L::splat(0.0)};
        }
    }
    template <class B>
    void fold_row(held& h, const B& blk, vec value, std::uint64_t) const {
        if constexpr (self) h.v = blk.within(keep(h.v, value), h.v);
    }
    void row_finish(std::uint64_t j, const held& h) const {
        if constexpr (self) {
            double kept = P[j];
            for (unsigned i = 0; i < L::width; ++i)
                kept = walk::keep(kept, L::lane(h.v, i), normalize);
            P[j] = kept;
        }
    }

    /// Row r's dot products with every window of its columns, summed directly.
    void seed_row(std::uint64_t r, std::uint64_t begin, std::uint64_t end, std::uint64_t tile,
                  double* out, std::uint64_t col0) const {
        walk::direct_row<L>(cols.T, rows.T + r, m, begin, end, tile, out, col0);
    }

    /// Column 0 of a following row (only the AB-join's rectangle has one) has no cell
    /// above-left: its dot product is summed again, by the four-lane sum. No other column starts
    /// a diagonal in this engine's geometries.
    double edge(std::uint64_t j, std::uint64_t) const {
        return four_lane_sum<L>(cols.T, rows.T + j, m);
    }

    /// Column 0's value: the z-normalized form takes its mean product from the side of the
    /// columns, (inv_sigma1_0 * inv_sigma2_j) * (qt - (m mu1_0) mu2_j); the raw form subtracts
    /// the doubled product, which is the same value as the fused form since doubling is exact.
    double edge_value(const row&, std::uint64_t j, std::uint64_t, double qt) const {
        if constexpr (normalize) {
            const double md = static_cast<double>(m);
            return (cols.inv_sigma[0] * rows.inv_sigma[j]) *
                   std::fma(-(md * cols.mu[0]), rows.mu[j], qt);
        } else {
            return (rows.sq[j] + cols.sq[0]) - (qt + qt);
        }
    }
};

}  // namespace stomp
