// Rows of the self-join (STOMP: Zhu et al., "Matrix Profile II", ICDM 2016).
//
// Row i holds the pairs (i, k) with k >= i + excl + 1. The first row of a call sums its dot
// products directly; every later row j updates them from row j - 1 in constant time:
//
//   QT(j, k) = QT(j-1, k-1) + T[k+m-1] * T[j+m-1] - T[k-1] * T[j-1]
//
// z-normalized: c(j, k) = (QT - m mu_j mu_k) / (sigma_j sigma_k), kept by maximum.
// raw:          d2(j, k) = sq_j + sq_k - 2 QT, kept by minimum.
//
// Each pair is folded into P[k] and into the row's held value, which ends in P[j], so every
// unordered pair serves both of its windows. A NaN candidate never replaces a kept value, in
// a column or in a row: a NaN in the series spoils only the windows that meet it.
#include "stomp/selfjoin_rows.hpp"

#include <algorithm>
#include <vector>

#include "stomp/direct_row.hpp"
#include "stomp/lanes.hpp"

namespace stomp {

namespace {

namespace ln = lanes;

// What a row needs of its own window, and the statistics of all windows.
template <bool normalize>
struct row_view;

template <>
struct row_view<true> {
    const double* mu;
    const double* inv_sigma;
    double md;
    double inv_sigma_j = 0.0;
    double minus_m_mu_j = 0.0;  // -(m * mu_j), rounded once

    void enter_row(std::uint64_t j) {
        inv_sigma_j = inv_sigma[j];
        minus_m_mu_j = -(md * mu[j]);
    }

    // c = (inv_sigma_j * inv_sigma_k) * (qt - (m mu_j) mu_k), the second factor one fma.
    template <class V>
    V value(std::uint64_t k, V qt) const {
        const V scale = ln::mul(ln::splat<V>(inv_sigma_j), ln::load<V>(inv_sigma + k));
        return ln::mul(scale, ln::fma(ln::splat<V>(minus_m_mu_j), ln::load<V>(mu + k), qt));
    }

    // Larger is closer: only a strictly larger candidate replaces the kept value, never NaN.
    template <class V>
    static V keep(V kept, V c) { return ln::max(c, kept); }
};

template <>
struct row_view<false> {
    const double* sq;
    double sq_j = 0.0;

    void enter_row(std::uint64_t j) { sq_j = sq[j]; }

    // d2 = (sq_j + sq_k) - 2 qt, the subtraction fused.
    template <class V>
    V value(std::uint64_t k, V qt) const {
        return ln::fma(ln::splat<V>(-2.0), qt, ln::add(ln::splat<V>(sq_j), ln::load<V>(sq + k)));
    }

    // Smaller is closer: only a strictly smaller candidate replaces the kept value, never NaN.
    template <class V>
    static V keep(V kept, V d2) { return ln::min(d2, kept); }
};

// Folds the value of pairs (j, k .. k+width) into P and the row's held lanes.
template <bool normalize, class V>
inline void fold(const row_view<normalize>& row, double* P, std::uint64_t k, V qt, V& held) {
    const V value = row.value(k, qt);
    ln::store(P + k, row_view<normalize>::keep(ln::load<V>(P + k), value));
    held = row_view<normalize>::keep(held, value);
}

// Runs body(k, held) over columns [k, l): four at a time, then two, then one. Each stage
// starts its lanes from the held value so far and hands them back lane by lane, so the row's
// held value is start folded with every candidate.
template <bool normalize, class Body>
inline double sweep_columns(std::uint64_t k, std::uint64_t l, double start, Body&& body) {
    using R = row_view<normalize>;
    // Two independent four-lane accumulators, so the held value is not one long chain.
    ln::vec4 held4 = ln::splat<ln::vec4>(start), other4 = held4;
    for (; k + 8 <= l; k += 8) {
        body(k, held4);
        body(k + 4, other4);
    }
    held4 = R::keep(held4, other4);
    for (; k + 4 <= l; k += 4) body(k, held4);
    double held = start;
    for (int i = 0; i < 4; ++i) held = R::keep(held, ln::lane(held4, i));
    ln::vec2 held2 = ln::splat<ln::vec2>(held);
    for (; k + 2 <= l; k += 2) body(k, held2);
    for (int i = 0; i < 2; ++i) held = R::keep(held, ln::lane(held2, i));
    for (; k < l; ++k) body(k, held);
    return held;
}

// Two following rows j and j + 1 that both span the whole tile [c0, c1), in one sweep. Since
// QT(j+1, k) needs QT(j, k-1), row j's dot products pass to row j + 1 in registers, moved up
// one lane; both rows read the same T[k-1] and T[k+m-1], and both fold into P[k] in one visit,
// row j first. in[k] is QT(j-1, k-1), out[k] receives QT(j+1, k). Returns QT(j, c1-1).
template <bool normalize>
double row_pair(const double* T, const row_view<normalize>& row_j,
                const row_view<normalize>& row_next, double* P, std::uint64_t m, std::uint64_t j,
                std::uint64_t c0, std::uint64_t c1, const double* in, double qt_j_before,
                double* out) {
    using R = row_view<normalize>;
    const double entering_j = T[j + m - 1], leaving_j = -T[j - 1];
    const double entering_next = T[j + m], leaving_next = -T[j];
    const ln::vec4 entering_j4 = ln::splat<ln::vec4>(entering_j);
    const ln::vec4 leaving_j4 = ln::splat<ln::vec4>(leaving_j);
    const ln::vec4 entering_next4 = ln::splat<ln::vec4>(entering_next);
    const ln::vec4 leaving_next4 = ln::splat<ln::vec4>(leaving_next);
    ln::vec4 held_j = ln::splat<ln::vec4>(P[j]), held_next = ln::splat<ln::vec4>(P[j + 1]);
    ln::vec4 qt_j = ln::splat<ln::vec4>(qt_j_before);  // lane 3: QT(j, k - 1)
    std::uint64_t k = c0;
    for (; k + 4 <= c1; k += 4) {
        const ln::vec4 leaving = ln::load<ln::vec4>(T + k - 1);
        const ln::vec4 entering = ln::load<ln::vec4>(T + k + m - 1);
        const ln::vec4 qt_j_before4 = qt_j;
        qt_j = ln::fma(leaving, leaving_j4, ln::fma(entering, entering_j4, ln::load<ln::vec4>(in + k)));
        const ln::vec4 qt_next = ln::fma(leaving, leaving_next4,
                                         ln::fma(entering, entering_next4,
                                                 simd::shift_in(qt_j_before4, qt_j)));
        ln::store(out + k, qt_next);
        const ln::vec4 value_j = row_j.value(k, qt_j), value_next = row_next.value(k, qt_next);
        ln::store(P + k, R::keep(R::keep(ln::load<ln::vec4>(P + k), value_j),
                                        value_next));
        held_j = R::keep(held_j, value_j);
        held_next = R::keep(held_next, value_next);
    }
    double held_j1 = P[j], held_next1 = P[j + 1];
    for (int i = 0; i < 4; ++i) {
        held_j1 = R::keep(held_j1, ln::lane(held_j, i));
        held_next1 = R::keep(held_next1, ln::lane(held_next, i));
    }
    double qt_j1 = ln::lane(qt_j, 3);
    for (; k < c1; ++k) {
        const double before = qt_j1;
        qt_j1 = std::fma(T[k - 1], leaving_j, std::fma(T[k + m - 1], entering_j, in[k]));
        const double qt_next = std::fma(T[k - 1], leaving_next,
                                        std::fma(T[k + m - 1], entering_next, before));
        out[k] = qt_next;
        const double value_j = row_j.value(k, qt_j1), value_next = row_next.value(k, qt_next);
        P[k] = R::keep(R::keep(P[k], value_j), value_next);
        held_j1 = R::keep(held_j1, value_j);
        held_next1 = R::keep(held_next1, value_next);
    }
    P[j] = held_j1;
    P[j + 1] = held_next1;
    return qt_j1;
}

// The rows are walked in column tiles small enough to stay in cache: for one tile, every
// row of the range that reaches it, in increasing order; then the next tile. A pair still
// gets exactly its operations, and each column still sees its rows in increasing order.
// Row j's dot products at the tile's first column come from row j - 1 at the previous
// tile's last column, kept per row in `carried`.
template <bool normalize>
void rows(const double* T, row_view<normalize> row, double* P, std::uint64_t n, std::uint64_t m,
          std::uint64_t excl, std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t tile) {
    if (row_begin >= row_end) return;
    const std::uint64_t l = n - m + 1;
    const std::uint64_t r = row_begin;
    const std::uint64_t first = excl + r + 1;  // first column of row r
    if (first >= l) return;  // no row of the range has a column

    // The first row, the carried values of every row, two tile rows of tile + 1 entries.
    const std::uint64_t row_count = row_end - r;
    std::vector<double> scratch(l + row_count + 2 * (tile + 1));
    double* first_row = scratch.data();
    double* carried = first_row + l;
    double* tile_a = carried + row_count;
    double* tile_b = tile_a + tile + 1;

    // First row: direct dot products of window r with every window of its columns.
    direct_row(T, T + r, m, first, l, tile, first_row);

    for (std::uint64_t c0 = first; c0 < l; c0 += tile) {
        const std::uint64_t c1 = std::min(c0 + tile, l);
        // Index i of a tile row holds column c0 - 1 + i.
        double* prev = first_row + c0 - 1;
        double* cur = tile_a;
        double carry = 0.0;  // row j - 1 at column c0 - 1
        const std::uint64_t rows_here = std::min(row_end, c1 - excl - 1);
        for (std::uint64_t j = r; j < rows_here; ++j) {
            const std::uint64_t k_begin = std::max(c0, excl + j + 1);
            const double carried_in = carried[j - r];  // row j at column c0 - 1
            if (j > r && j + 1 < rows_here && excl + j + 2 <= c0) {
                // Rows j and j + 1 both span the tile: one sweep for the two.
                if (j - 1 > r) prev[0] = carry;
                row_view<normalize> row_next = row;
                row.enter_row(j);
                row_next.enter_row(j + 1);
                double* out = cur - (c0 - 1);
                carried[j - r] = row_pair(T, row, row_next, P, m, j, c0, c1, prev - c0,
                                          carried_in, out);
                carry = carried[j + 1 - r];
                carried[j + 1 - r] = out[c1 - 1];
                prev = cur;
                cur = cur == tile_a ? tile_b : tile_a;
                ++j;
                continue;
            }
            row.enter_row(j);
            if (j == r) {
                // Row r's dot products are the direct sums.
                P[j] = sweep_columns<normalize>(k_begin, c1, P[j], [&](std::uint64_t k, auto& held) {
                    using V = std::decay_t<decltype(held)>;
                    fold(row, P, k, ln::load<V>(first_row + k), held);
                });
                carried[0] = first_row[c1 - 1];
                carry = carried_in;
                continue;
            }
            // Following rows: the recurrence, entering product first, leaving product second.
            if (k_begin == c0 && j - 1 > r) prev[0] = carry;
            const double entering_j = T[j + m - 1], leaving_j = -T[j - 1];
            double* out = cur - (c0 - 1);   // out[k] is column k of row j
            const double* in = prev - c0;  // in[k] is column k - 1 of row j - 1
            P[j] = sweep_columns<normalize>(k_begin, c1, P[j], [&](std::uint64_t k, auto& held) {
                using V = std::decay_t<decltype(held)>;
                const V qt = ln::fma(ln::load<V>(T + k - 1), ln::splat<V>(leaving_j),
                                     ln::fma(ln::load<V>(T + k + m - 1), ln::splat<V>(entering_j),
                                             ln::load<V>(in + k)));
                ln::store(out + k, qt);
                fold(row, P, k, qt, held);
            });
            carried[j - r] = out[c1 - 1];
            carry = carried_in;
            prev = cur;
            cur = cur == tile_a ? tile_b : tile_a;
        }
    }
}

}  // namespace

template <bool normalize>
void selfjoin_rows_tiled(const double* T, const double* mu, const double* inv_sigma, double* P,
                         std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                         std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t tile) {
    rows<true>(T, row_view<true>{mu, inv_sigma, static_cast<double>(m)}, P, n, m, excl, row_begin,
               row_end, tile);
}

template <bool normalize>
void selfjoin_rows_tiled(const double* T, const double* sq, double* P, std::uint64_t n,
                         std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                         std::uint64_t row_end, std::uint64_t tile) {
    rows<false>(T, row_view<false>{sq}, P, n, m, excl, row_begin, row_end, tile);
}

template <bool normalize>
void selfjoin_rows(const double* T, const double* mu, const double* inv_sigma, double* P,
                   std::uint64_t n, std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                   std::uint64_t row_end) {
    selfjoin_rows_tiled<true>(T, mu, inv_sigma, P, n, m, excl, row_begin, row_end,
                              selfjoin_column_tile);
}

template <bool normalize>
void selfjoin_rows(const double* T, const double* sq, double* P, std::uint64_t n, std::uint64_t m,
                   std::uint64_t excl, std::uint64_t row_begin, std::uint64_t row_end) {
    selfjoin_rows_tiled<false>(T, sq, P, n, m, excl, row_begin, row_end, selfjoin_column_tile);
}

template void selfjoin_rows<true>(const double*, const double*, const double*, double*,
                                  std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::uint64_t);
template void selfjoin_rows<false>(const double*, const double*, double*, std::uint64_t,
                                   std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template void selfjoin_rows_tiled<true>(const double*, const double*, const double*, double*,
                                        std::uint64_t, std::uint64_t, std::uint64_t,
                                        std::uint64_t, std::uint64_t, std::uint64_t);
template void selfjoin_rows_tiled<false>(const double*, const double*, double*, std::uint64_t,
                                         std::uint64_t, std::uint64_t, std::uint64_t,
                                         std::uint64_t, std::uint64_t);

}  // namespace stomp
