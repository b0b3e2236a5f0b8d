// The AB-join row kernels and drivers against plain scalar loops written straight from the
// algorithm, bit for bit: one entry at a time, no vectors, no helpers shared with the
// engines beyond the window statistics.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "stats/window_stats.hpp"
#include "stomp/abjoin.hpp"
#include "stomp/abjoin_rows.hpp"
#include "stomp/row_kernels.hpp"

namespace {

using u64 = std::uint64_t;
using vec = std::vector<double>;

// Start values of the folds: the z kernels keep maxima, so their profiles begin at lowest; the raw
// kernels keep minima and begin at largest.
const double lowest = std::numeric_limits<double>::lowest();
const double largest = std::numeric_limits<double>::max();
// NaN goes into series of kind 2 and fills the driver's output before each call, so an entry the
// driver never writes cannot match a finite reference value.
const double nan = std::numeric_limits<double>::quiet_NaN();

// QT(j, 0) by the four-lane sum: partial sums of rounded products, then the rest fused.
double four_lane_sum(const double* T1, const double* T2, u64 j, u64 m) {
    // c0 and c1 stay zero when m < 4, so the tail below then starts from 0; for m = 1 the result
    // is fma(T2[j], T1[0], 0).
    double c0 = 0.0, c1 = 0.0;
    u64 w = 0;
    if (m >= 4) {
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        // Each product is rounded before it is added, unlike the fused tail; lane p % 4 collects
        // p, p + 4, p + 8 and so on. For m = 9 this loop covers p = 0..7 and the tail takes p = 8.
        for (u64 p = 0; p < 4 * (m / 4); ++p) {
            const double product = T1[p] * T2[j + p];
            s[p % 4] = s[p % 4] + product;
        }
        // Lanes fold as (s0 + s2) and (s1 + s3); another pairing would round differently and fail
        // the bitwise comparison.
        c0 = s[0] + s[2];
        c1 = s[1] + s[3];
        w = 4 * (m / 4);
    }
    // q is the 0 to 3 leftover terms. Trace m = 7: w = 4, q = 3; p = 4 is fused into c0, p = 5
    // into c1, they are added as c1 + c0, and p = 6 is fused onto that sum.
    const u64 q = m - w;
    if (q == 0) return c1 + c0;
    double v = c1 + c0;
    if (q >= 2) {
        c0 = std::fma(T2[j + w], T1[w], c0);
        c1 = std::fma(T2[j + w + 1], T1[w + 1], c1);
        v = c1 + c0;
        w += 2;
        if (q == 2) return v;
    }
    return std::fma(T2[j + w], T1[w], v);
}

// The z-normalized kernel, one entry at a time.
void scalar_rows_z(const double* T1, const double* T2, const double* mu1, const double* inv_sigma1,
                   const double* mu2, const double* inv_sigma2, double* P, u64 n1, u64 m,
                   u64 row_begin, u64 row_end) {
    // An empty range touches nothing in P.
    if (row_begin >= row_end) return;
    const u64 l1 = n1 - m + 1;
    const double md = static_cast<double>(m);
    // A and B start at zero and swap roles as the previous and current row of QT(j, k), with k
    // indexing the windows of T1.
    vec A(l1), B(l1);
    const u64 r = row_begin;
    // The range's first row is summed directly: p outer and k inner, so each QT(r, k) fuses its
    // products in order p = 0..m-1.
    for (u64 p = 0; p < m; ++p) {
        for (u64 k = 0; k < l1; ++k) A[k] = std::fma(T1[k + p], T2[r + p], A[k]);
    }
    // x is m times the Pearson correlation: (QT - m mu1 mu2) scaled by both inverse deviations,
    // with the mean product grouped as (m * mu2[r]) * mu1[k]. A zero deviation makes the scale
    // +inf, so x can be infinite or NaN.
    const double a = md * mu2[r];
    for (u64 k = 0; k < l1; ++k) {
        const double scale = inv_sigma2[r] * inv_sigma1[k];
        const double x = scale * std::fma(-a, mu1[k], A[k]);
        // Strictly greater: NaN never replaces P[k], and a tie keeps the old value.
        if (x > P[k]) P[k] = x;
    }
    vec* prev = &A;
    vec* cur = &B;
    // Following rows: column 0 has no diagonal predecessor, so it is summed afresh by
    // four_lane_sum; every other column slides the window of row j - 1 along by one.
    for (u64 j = r + 1; j < row_end; ++j) {
        (*cur)[0] = four_lane_sum(T1, T2, j, m);
        const double scale0 = inv_sigma1[0] * inv_sigma2[j];
        // Column 0 groups the mean product as (m * mu1[0]) * mu2[j], the other columns as (m *
        // mu2[j]) * mu1[k]; the two round differently, and the kernel is held to this exact split.
        const double mean0 = md * mu1[0];
        const double x0 = scale0 * std::fma(-mean0, mu2[j], (*cur)[0]);
        if (x0 > P[0]) P[0] = x0;
        const double aj = md * mu2[j];
        for (u64 k = 1; k < l1; ++k) {
            // QT(j, k) = QT(j - 1, k - 1) + T1[k+m-1] T2[j+m-1] - T1[k-1] T2[j-1], the entering
            // product fused first and the leaving one second.
            const double qt = std::fma(-T1[k - 1], T2[j - 1],
                                       std::fma(T1[k + m - 1], T2[j + m - 1], (*prev)[k - 1]));
            (*cur)[k] = qt;
            const double scale = inv_sigma2[j] * inv_sigma1[k];
            const double x = scale * std::fma(-aj, mu1[k], qt);
            if (x > P[k]) P[k] = x;
        }
        // prev now holds row j, including cur[0], which the next row reads for k = 1.
        std::swap(prev, cur);
    }
}

// The raw kernel, one entry at a time.
void scalar_rows_raw(const double* T1, const double* T2, const double* sq1, const double* sq2,
                     double* P, u64 n1, u64 m, u64 row_begin, u64 row_end) {
    if (row_begin >= row_end) return;
    const u64 l1 = n1 - m + 1;
    vec A(l1), B(l1);
    const u64 r = row_begin;
    for (u64 p = 0; p < m; ++p) {
        for (u64 k = 0; k < l1; ++k) A[k] = std::fma(T1[k + p], T2[r + p], A[k]);
    }
    for (u64 k = 0; k < l1; ++k) {
        // Squared Euclidean distance sq1 + sq2 - 2 QT, with the 2 QT term fused; strictly smaller
        // values replace, so NaN and ties keep P[k].
        const double d = std::fma(-2.0, A[k], sq1[k] + sq2[r]);
        if (d < P[k]) P[k] = d;
    }
    vec* prev = &A;
    vec* cur = &B;
    for (u64 j = r + 1; j < row_end; ++j) {
        (*cur)[0] = four_lane_sum(T1, T2, j, m);
        // Column 0 is not fused: it subtracts QT + QT, rounded on its own, from the rounded sum of
        // squares, unlike every other column.
        const double d0 = (sq2[j] + sq1[0]) - ((*cur)[0] + (*cur)[0]);
        if (d0 < P[0]) P[0] = d0;
        for (u64 k = 1; k < l1; ++k) {
            const double qt = std::fma(-T1[k - 1], T2[j - 1],
                                       std::fma(T1[k + m - 1], T2[j + m - 1], (*prev)[k - 1]));
            (*cur)[k] = qt;
            const double d = std::fma(-2.0, qt, sq2[j] + sq1[k]);
            if (d < P[k]) P[k] = d;
        }
        std::swap(prev, cur);
    }
}

struct z_stats {
    vec mu, inv_sigma;
};

z_stats mean_inv_std(const vec& T, u64 m) {
    const u64 l = T.size() - m + 1;
    z_stats s{vec(l), vec(l)};
    compute_mean_std(T.data(), s.mu.data(), s.inv_sigma.data(), T.size(), m);
    // Inverted in place, so a zero deviation gives +inf and a NaN stays NaN.
    for (double& x : s.inv_sigma) x = 1.0 / x;
    return s;
}

vec squared_sums(const vec& T, u64 m) {
    vec sq(T.size() - m + 1);
    compute_squared_sum(T.data(), sq.data(), T.size(), m);
    return sq;
}

// Series that reach the corners: a random walk, small integers with exact sums, and a walk
// with a constant run (zero deviations) and a NaN.
vec series(int kind, u64 n, std::mt19937_64& gen) {
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_int_distribution<int> small(-3, 3);
    vec T(n);
    double x = 0.0;
    for (u64 i = 0; i < n; ++i) {
        if (kind == 1) {
            // Integers in [-3, 3] make every QT sum exact, so only the statistics carry rounding.
            T[i] = small(gen);
        } else {
            x += step(gen);
            T[i] = x;
        }
    }
    if (kind == 2) {
        // Six equal values: windows with m <= 6 lying inside the run have zero deviation; the
        // bound on i stops the run at n for short series.
        for (u64 i = n / 3; i < n / 3 + 6 && i < n; ++i) T[i] = 2.5;
        // For n = 11 the NaN sits at index 10 - 2 = 8.
        T[n - 1 - n / 5] = nan;
    }
    return T;
}

// The row ranges every case runs: all rows, the first, the last, a middle one, an empty one,
// and ranges of two to five rows, so following rows go in pairs with and without a single
// row left over.
std::vector<std::pair<u64, u64>> row_ranges(u64 l2) {
    // Example l2 = 11: {0,11}, {0,1}, {10,11}, {5,5}, {2,10}, then {1,3}, {1,4}, {1,5}, {1,6}.
    std::vector<std::pair<u64, u64>> ranges = {{0, l2}, {0, 1}, {l2 - 1, l2}, {l2 / 2, l2 / 2}};
    if (l2 > 4) ranges.push_back({2, l2 - 1});
    for (u64 rows = 2; rows <= 5 && rows + 1 <= l2; ++rows) ranges.push_back({1, 1 + rows});
    return ranges;
}

// Every l1 % 4 and every four-lane split (m = 1 .. 9), plus longer windows and rows.
struct shape {
    u64 l1, l2, m;
};

std::vector<shape> shapes() {
    std::vector<shape> all;
    // m = 1..9 puts m % 4 at each value with and without a full block of four; l1 = 1..9 does the
    // same for the column count, all over 11 rows.
    for (u64 m = 1; m <= 9; ++m) {
        for (u64 l1 = 1; l1 <= 9; ++l1) all.push_back({l1, 11, m});
    }
    all.push_back({67, 40, 16});
    all.push_back({130, 25, 37});
    all.push_back({2, 60, 50});
    all.push_back({2 * walk::column_tile + 7, 9, 20});  // three tiles at the default
    return all;
}

bool kernel_z_matches_scalar() {
    std::mt19937_64 gen(7);
    for (const shape& s : shapes()) {
        for (int kind = 0; kind < 3; ++kind) {
            // Series of length l + m - 1 give exactly l1 and l2 windows.
            const vec T1 = series(kind, s.l1 + s.m - 1, gen),
                      T2 = series(kind, s.l2 + s.m - 1, gen);
            const z_stats a = mean_inv_std(T1, s.m), b = mean_inv_std(T2, s.m);
            for (auto [begin, end] : row_ranges(s.l2)) {
                vec P(s.l1, lowest);
                // Every third entry starts finite (P[0] at 0), so some folds keep the old value
                // and others replace it, showing the kernel folds into P rather than overwriting.
                for (u64 k = 0; k < s.l1; k += 3) P[k] = 0.25 * static_cast<double>(k);
                vec expected = P;
                stomp::abjoin_rows<true>(T1.data(), T2.data(), a.mu.data(), a.inv_sigma.data(),
                                         b.mu.data(), b.inv_sigma.data(), P.data(), T1.size(), s.m,
                                         begin, end);
                scalar_rows_z(T1.data(), T2.data(), a.mu.data(), a.inv_sigma.data(), b.mu.data(),
                              b.inv_sigma.data(), expected.data(), T1.size(), s.m, begin, end);
                CHECK(same_bits(P, expected));
            }
        }
    }
    return true;
}

bool kernel_raw_matches_scalar() {
    std::mt19937_64 gen(8);
    for (const shape& s : shapes()) {
        for (int kind = 0; kind < 3; ++kind) {
            const vec T1 = series(kind, s.l1 + s.m - 1, gen),
                      T2 = series(kind, s.l2 + s.m - 1, gen);
            const vec sq1 = squared_sums(T1, s.m), sq2 = squared_sums(T2, s.m);
            for (auto [begin, end] : row_ranges(s.l2)) {
                vec P(s.l1, largest);
                for (u64 k = 0; k < s.l1; k += 3) P[k] = 4.0 * static_cast<double>(k);
                vec expected = P;
                stomp::abjoin_rows<false>(T1.data(), T2.data(), sq1.data(), sq2.data(), P.data(),
                                          T1.size(), s.m, begin, end);
                scalar_rows_raw(T1.data(), T2.data(), sq1.data(), sq2.data(), expected.data(),
                                T1.size(), s.m, begin, end);
                CHECK(same_bits(P, expected));
            }
        }
    }
    return true;
}

// Tiles of every width from one column up walk the same pairs: the tile edges fall on
// every column and every lane of the four-wide blocks.
bool every_tile_width_matches_scalar() {
    std::mt19937_64 gen(10);
    // 67 columns put tile edges in many places; single-column and m = 1 cases reach the narrow
    // ends.
    const shape cases[] = {{67, 12, 16}, {61, 9, 5}, {5, 8, 3}, {1, 6, 4}, {40, 7, 1}};
    for (const shape& s : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            const vec T1 = series(kind, s.l1 + s.m - 1, gen),
                      T2 = series(kind, s.l2 + s.m - 1, gen);
            const z_stats a = mean_inv_std(T1, s.m), b = mean_inv_std(T2, s.m);
            const vec sq1 = squared_sums(T1, s.m), sq2 = squared_sums(T2, s.m);
            for (auto [begin, end] : row_ranges(s.l2)) {
                // The references are computed once per range; every tile width must then reproduce
                // them.
                vec expected(s.l1, lowest), expected_raw(s.l1, largest);
                scalar_rows_z(T1.data(), T2.data(), a.mu.data(), a.inv_sigma.data(), b.mu.data(),
                              b.inv_sigma.data(), expected.data(), T1.size(), s.m, begin, end);
                scalar_rows_raw(T1.data(), T2.data(), sq1.data(), sq2.data(), expected_raw.data(),
                                T1.size(), s.m, begin, end);
                for (u64 tile = 1; tile <= 61; ++tile) {
                    vec P(s.l1, lowest), R(s.l1, largest);
                    stomp::abjoin_rows_tiled<true>(
                        T1.data(), T2.data(), a.mu.data(), a.inv_sigma.data(), b.mu.data(),
                        b.inv_sigma.data(), P.data(), T1.size(), s.m, begin, end, tile);
                    stomp::abjoin_rows_tiled<false>(T1.data(), T2.data(), sq1.data(), sq2.data(),
                                                    R.data(), T1.size(), s.m, begin, end, tile);
                    CHECK(same_bits(P, expected));
                    CHECK(same_bits(R, expected_raw));
                }
            }
        }
    }
    return true;
}

// The whole driver for t tasks, read literally: statistics, rows split, private profiles,
// merge in task order, conversion.
vec scalar_driver(bool normalize, const vec& T1, const vec& T2, u64 m, u64 t) {
    const u64 n1 = T1.size(), l1 = n1 - m + 1, l2 = T2.size() - m + 1;
    // One private profile per task, l1 entries each, at the fold's start value.
    vec privates(t * l1, normalize ? lowest : largest);
    const z_stats a = normalize ? mean_inv_std(T1, m) : z_stats{};
    const z_stats b = normalize ? mean_inv_std(T2, m) : z_stats{};
    const vec sq1 = normalize ? vec{} : squared_sums(T1, m);
    const vec sq2 = normalize ? vec{} : squared_sums(T2, m);
    for (u64 g = 0; g < t; ++g) {
        // Rows split by integer division: l2 = 10, t = 3 gives [0,3), [3,6), [6,10); with t > l2
        // some tasks get no rows and keep the start value.
        const u64 begin = l2 * g / t, end = l2 * (g + 1) / t;
        double* profile = privates.data() + g * l1;
        if (normalize) {
            scalar_rows_z(T1.data(), T2.data(), a.mu.data(), a.inv_sigma.data(), b.mu.data(),
                          b.inv_sigma.data(), profile, n1, m, begin, end);
        } else {
            scalar_rows_raw(T1.data(), T2.data(), sq1.data(), sq2.data(), profile, n1, m, begin,
                            end);
        }
    }
    // The merge starts from task 0 and takes later tasks in order with strict comparisons, so ties
    // keep the earlier task's value.
    vec P(privates.begin(), privates.begin() + static_cast<std::ptrdiff_t>(l1));
    for (u64 g = 1; g < t; ++g) {
        for (u64 k = 0; k < l1; ++k) {
            const double other = privates[g * l1 + k];
            if (normalize ? other > P[k] : other < P[k]) P[k] = other;
        }
    }
    // z: sqrt(2m (1 - x / m)) with 1/m rounded once. An entry no fold raised above lowest comes
    // out +inf: 1/m times |lowest| plus 1 stays finite, and 2m times that overflows.
    const double md = static_cast<double>(m), inv_m = 1.0 / md, two_m = md + md;
    for (double& x : P) {
        if (normalize) {
            x = std::sqrt(two_m * std::fma(-inv_m, x, 1.0));
        } else {
            // Raw: an entry still at largest becomes +inf; the rest take the root of the squared
            // distance.
            x = x == largest ? std::numeric_limits<double>::infinity() : std::sqrt(x);
        }
    }
    return P;
}

bool driver_matches_scalar_reading() {
    std::mt19937_64 gen(9);
    // {13, 1, 4} has a single row, so for t > 1 all tasks but one get an empty range; column_tile
    // + 3 columns cross a tile edge.
    const shape cases[] = {{1, 30, 5},   {13, 1, 4},   {38, 2, 3},
                           {67, 41, 16}, {9, 120, 40}, {walk::column_tile + 3, 14, 10}};
    for (int t = 1; t <= 5; ++t) {
        // The comparison holds only if abjoin splits rows among t tasks the way scalar_driver
        // does.
        omp_set_num_threads(t);
        for (const shape& s : cases) {
            for (int kind = 0; kind < 3; ++kind) {
                const vec T1 = series(kind, s.l1 + s.m - 1, gen);
                const vec T2 = series(kind, s.l2 + s.m - 1, gen);
                for (bool normalize : {true, false}) {
                    vec P(s.l1, nan);
                    if (normalize) {
                        stomp::abjoin<true>(T1.data(), T2.data(), P.data(), T1.size(), T2.size(),
                                            s.m);
                    } else {
                        stomp::abjoin<false>(T1.data(), T2.data(), P.data(), T1.size(), T2.size(),
                                             s.m);
                    }
                    CHECK(same_bits(P, scalar_driver(normalize, T1, T2, s.m, u64(t))));
                }
            }
        }
    }
    // Back to one thread for the tests that follow.
    omp_set_num_threads(1);
    return true;
}

// Exact sums: identical windows of small integers give c = m up to the rounding of the
// deviations, and squared distances of exactly 0.
bool repeated_pattern_is_exact() {
    // Period 4 with m = 4: 37 windows, each a rotation of 0, 1, 2, 3, with sum of squares 14.
    vec T(40);
    for (u64 i = 0; i < T.size(); ++i) T[i] = static_cast<double>(i % 4);
    for (int t = 1; t <= 3; ++t) {
        omp_set_num_threads(t);
        vec Pz(37), Praw(37);
        // T is joined with itself, so window k always meets an identical window at row k.
        stomp::abjoin<true>(T.data(), T.data(), Pz.data(), 40, 40, 4);
        stomp::abjoin<false>(T.data(), T.data(), Praw.data(), 40, 40, 4);
        for (u64 k = 0; k < 37; ++k) {
            // 2^-25 = sqrt(8 * 2^-53): the best x is 4 - 2^-51, one step below m = 4, so 1 - x/4 =
            // 2^-53 exactly.
            CHECK(Pz[k] == std::ldexp(1.0, -25));
            // The integer sums are exact: 14 + 14 - 2 * 14 = 0.
            CHECK(Praw[k] == 0.0);
        }
    }
    omp_set_num_threads(1);
    return true;
}

}  // namespace

// Each test returns at its first failed CHECK; main exits with 1 if any test failed.
RUN_TESTS(kernel_z_matches_scalar, kernel_raw_matches_scalar, every_tile_width_matches_scalar,
          driver_matches_scalar_reading, repeated_pattern_is_exact)
