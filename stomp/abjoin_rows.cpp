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
// except column 0, which has no predecessor and is summed again.
//
// The rows are walked in column tiles that stay in the first-level cache: for one tile,
// every row of the range in increasing order, then the next tile. Following rows go two
// per sweep, the dot products of the first handed to the second in registers, so the
// columns' statistics and P are read once for both. A pair still gets exactly its
// operations, and each column still sees its rows in increasing order.
//
// Every loop over the columns runs four entries at a time, then two, then one, and all
// three widths share one body written over the lane type, so an entry gets exactly the
// same operations wherever it falls and the result depends neither on the blocking nor on
// the tile width.
#include "stomp/abjoin_rows.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "stomp/direct_row.hpp"
#include "stomp/lanes.hpp"

namespace stomp {

namespace {

namespace ln = lanes;

// The fold rule: a candidate replaces the stored value only when strictly better, so a NaN
// candidate never enters and an equal one leaves the stored value as it is. That is the
// rule of the max and min instructions with the candidate first.
template <class V>
V larger(V kept, V cand) {
    return ln::max(cand, kept);
}
template <class V>
V smaller(V kept, V cand) {
    return ln::min(cand, kept);
}

/// Runs body(k, qt) over the columns [begin, end) as for_columns does, where qt enters with
/// a row's dot product at column k - 1 in its last lane (`before` for the first block) and
/// leaves with the row's dot products at the block's own columns. Returns the one at end - 1.
template <class Body>
inline double for_columns_carrying(std::uint64_t begin, std::uint64_t end, double before,
                                   Body&& body) {
    std::uint64_t k = begin;
    ln::vec4 qt4 = ln::splat<ln::vec4>(before);
    for (; k + 4 <= end; k += 4) body(k, qt4);
    ln::vec2 qt2 = ln::splat<ln::vec2>(ln::lane(qt4, 3));
    if (k + 2 <= end) {
        body(k, qt2);
        k += 2;
    }
    double qt = ln::lane(qt2, 1);
    if (k < end) body(k, qt);
    return qt;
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

/// Row j's step along the diagonal: QT(j, k) from QT(j-1, k-1), the product of the entering
/// values added first and the product of the leaving values subtracted second, each fused.
class diagonal_step {
  public:
    diagonal_step(const double* T2, std::uint64_t m, std::uint64_t j)
        : entering_(T2[j + m - 1]), minus_leaving_(-T2[j - 1]) {}

    /// t1_leaving holds T1[k-1], t1_entering T1[k+m-1], qt_before QT(j-1, k-1).
    template <class V>
    V operator()(V t1_leaving, V t1_entering, V qt_before) const {
        return ln::fma(t1_leaving, ln::splat<V>(minus_leaving_),
                       ln::fma(t1_entering, ln::splat<V>(entering_), qt_before));
    }

  private:
    double entering_, minus_leaving_;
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

/// One tile [c0, c1) of the walk. A tile row holds width + 1 entries, entry i being column
/// c0 - 1 + i; entry 0 receives the row's value from the previous tile when the next row
/// needs it. `carried` holds, per row of the range, its dot product at column c0 - 1.
template <bool normalize>
class tile_walk {
    using terms = row_terms<normalize>;

  public:
    tile_walk(const double* T1, const double* T2, const series_stats<normalize>& s, double* P,
              std::uint64_t m, std::uint64_t row_begin, double* carried, std::uint64_t c0,
              std::uint64_t c1)
        : T1_(T1),
          T2_(T2),
          s_(s),
          P_(P),
          m_(m),
          md_(static_cast<double>(m)),
          r_(row_begin),
          carried_(carried),
          c0_(c0),
          c1_(c1),
          width_(c1 - c0) {}

    /// Folds row r, held in `row`, into P.
    void first_row(const double* row) const {
        const terms row_r(s_, md_, r_);
        const double* const qt = row + 1 - c0_;  // qt[k] is column k
        ln::for_columns(c0_, c1_, [&](auto v, std::uint64_t k) {
            using V = decltype(v);
            ln::store(P_ + k,
                      terms::keep(ln::load<V>(P_ + k), row_r.candidate(ln::load<V>(qt + k), k)));
        });
    }

    /// Following row j from prev (row j - 1) into cur.
    void row(std::uint64_t j, double* prev, double* cur) const {
        hand_over(j - 1, prev);
        const terms row_j(s_, md_, j);
        const diagonal_step step_j(T2_, m_, j);
        const double* const in = prev - c0_;  // in[k] is row j - 1 at column k - 1
        double* const out = cur + 1 - c0_;    // out[k] is row j at column k
        std::uint64_t k_begin = c0_;
        if (c0_ == 0) {
            out[0] = four_lane_sum(T1_, T2_ + j, m_);
            P_[0] = terms::keep(P_[0], row_j.first_column(out[0]));
            k_begin = 1;
        }
        ln::for_columns(k_begin, c1_, [&](auto v, std::uint64_t k) {
            using V = decltype(v);
            const V qt = step_j(ln::load<V>(T1_ + k - 1), ln::load<V>(T1_ + k + m_ - 1),
                                ln::load<V>(in + k));
            ln::store(out + k, qt);
            ln::store(P_ + k, terms::keep(ln::load<V>(P_ + k), row_j.candidate(qt, k)));
        });
    }

    /// Following rows j and j + 1 in one sweep from prev (row j - 1); row j + 1 goes into cur.
    /// QT(j+1, k) needs QT(j, k-1): row j's dot products pass to row j + 1 in registers,
    /// moved up one lane, and only the last of them is kept, in `carried`. Both rows read
    /// the same T1 values, and both fold into P[k] in one visit, row j first.
    void row_pair(std::uint64_t j, double* prev, double* cur) const {
        hand_over(j - 1, prev);
        const terms row_j(s_, md_, j), row_next(s_, md_, j + 1);
        const diagonal_step step_j(T2_, m_, j), step_next(T2_, m_, j + 1);
        const double* const in = prev - c0_;
        double* const out = cur + 1 - c0_;
        std::uint64_t k_begin = c0_;
        double qt_j_start = carried_[j - r_];  // row j at column c0 - 1
        if (c0_ == 0) {
            qt_j_start = four_lane_sum(T1_, T2_ + j, m_);
            out[0] = four_lane_sum(T1_, T2_ + j + 1, m_);
            P_[0] = terms::keep(terms::keep(P_[0], row_j.first_column(qt_j_start)),
                                row_next.first_column(out[0]));
            k_begin = 1;
        }
        carried_[j - r_] =
            for_columns_carrying(k_begin, c1_, qt_j_start, [&](std::uint64_t k, auto& qt_j) {
                using V = std::decay_t<decltype(qt_j)>;
                const V t1_leaving = ln::load<V>(T1_ + k - 1);
                const V t1_entering = ln::load<V>(T1_ + k + m_ - 1);
                const V qt_j_before = qt_j;
                qt_j = step_j(t1_leaving, t1_entering, ln::load<V>(in + k));
                const V qt_next =
                    step_next(t1_leaving, t1_entering, ln::shift_in(qt_j_before, qt_j));
                ln::store(out + k, qt_next);
                const V kept = terms::keep(ln::load<V>(P_ + k), row_j.candidate(qt_j, k));
                ln::store(P_ + k, terms::keep(kept, row_next.candidate(qt_next, k)));
            });
    }

    /// After the tile's last row, that row keeps its value at column c1 - 1.
    void finish(std::uint64_t last_row, const double* last) const {
        carried_[last_row - r_] = last[width_];
    }

  private:
    /// Row i, held in `row`, passes its value at column c0 - 1 to the next row and keeps its
    /// value at column c1 - 1 for the next tile.
    void hand_over(std::uint64_t i, double* row) const {
        row[0] = carried_[i - r_];
        carried_[i - r_] = row[width_];
    }

    const double* T1_;
    const double* T2_;
    const series_stats<normalize>& s_;
    double* P_;
    std::uint64_t m_;
    double md_;
    std::uint64_t r_;
    double* carried_;
    std::uint64_t c0_, c1_, width_;
};

template <bool normalize>
void fold_rows(const double* T1, const double* T2, const series_stats<normalize>& s, double* P,
               std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end,
               std::uint64_t tile) {
    if (row_begin >= row_end) return;
    const std::uint64_t l1 = n1 - m + 1, row_count = row_end - row_begin;
    tile = std::min(tile, l1);

    // Row r with one entry before it, so that it reads as a tile row in every tile; the
    // carried value of every row; two tile rows of tile + 1 entries.
    std::vector<double> scratch(1 + l1 + row_count + 2 * (tile + 1));
    double* const first = scratch.data() + 1;
    double* const carried = first + l1;
    double* const tile_a = carried + row_count;
    double* const tile_b = tile_a + tile + 1;

    direct_row(T1, T2 + row_begin, m, 0, l1, tile, first);

    // Each tile: the first row, then the following rows in pairs, and a single row last when
    // their count is odd.
    for (std::uint64_t c0 = 0; c0 < l1; c0 += tile) {
        const tile_walk<normalize> walk(T1, T2, s, P, m, row_begin, carried, c0,
                                        std::min(c0 + tile, l1));
        double* prev = first + c0 - 1;
        double* cur = tile_a;
        auto next_rows = [&] {
            prev = cur;
            cur = cur == tile_a ? tile_b : tile_a;
        };
        walk.first_row(prev);
        std::uint64_t j = row_begin + 1;
        for (; j + 1 < row_end; j += 2) {
            walk.row_pair(j, prev, cur);
            next_rows();
        }
        if (j < row_end) {
            walk.row(j, prev, cur);
            next_rows();
        }
        walk.finish(row_end - 1, prev);
    }
}

}  // namespace

template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* mu1,
                       const double* inv_sigma1, const double* mu2, const double* inv_sigma2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile) {
    static_assert(normalize, "means and deviations belong to the z-normalized join");
    fold_rows<true>(T1, T2, {mu1, inv_sigma1, mu2, inv_sigma2}, P, n1, m, row_begin, row_end, tile);
}

template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* sq1, const double* sq2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile) {
    static_assert(!normalize, "sums of squares belong to the raw join");
    fold_rows<false>(T1, T2, {sq1, sq2}, P, n1, m, row_begin, row_end, tile);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* mu1, const double* inv_sigma1,
                 const double* mu2, const double* inv_sigma2, double* P, std::uint64_t n1,
                 std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end) {
    abjoin_rows_tiled<normalize>(T1, T2, mu1, inv_sigma1, mu2, inv_sigma2, P, n1, m, row_begin,
                                 row_end, abjoin_column_tile);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* sq1, const double* sq2,
                 double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                 std::uint64_t row_end) {
    abjoin_rows_tiled<normalize>(T1, T2, sq1, sq2, P, n1, m, row_begin, row_end,
                                 abjoin_column_tile);
}

template void abjoin_rows<true>(const double*, const double*, const double*, const double*,
                                const double*, const double*, double*, std::uint64_t, std::uint64_t,
                                std::uint64_t, std::uint64_t);
template void abjoin_rows<false>(const double*, const double*, const double*, const double*,
                                 double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
template void abjoin_rows_tiled<true>(const double*, const double*, const double*, const double*,
                                      const double*, const double*, double*, std::uint64_t,
                                      std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template void abjoin_rows_tiled<false>(const double*, const double*, const double*, const double*,
                                       double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                       std::uint64_t, std::uint64_t);

}  // namespace stomp
