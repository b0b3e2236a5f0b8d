// The self-join kernels and drivers against plain scalar loops written straight from the
// algorithm: the results must agree bit for bit.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "stats/window_stats.hpp"
#include "stomp/selfjoin.hpp"
#include "stomp/selfjoin_rows.hpp"

using u64 = std::uint64_t;
using vec = std::vector<double>;

namespace {

// Start values of the max fold (z) and the min fold (raw).
const double lowest = std::numeric_limits<double>::lowest();
const double largest = std::numeric_limits<double>::max();

// Seeded, so each shape sees the same series on every run.
vec random_walk(u64 n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    vec T(n);
    double x = 0.0;
    for (double& v : T) v = x += step(gen);
    return T;
}

// One row range, scalar, in the order written down: first row by direct sums, then the
// recurrence; each value folded into P[k] and into the row's held value, replacing either only
// when strictly better (so never with NaN).
template <bool normalize>
void scalar_rows(const vec& T, const vec& a, const vec& b, vec& P, u64 m, u64 excl, u64 begin,
                 u64 end) {
    // An empty range leaves P alone.
    if (begin >= end) return;
    const u64 n = T.size(), l = n - m + 1;
    const double md = static_cast<double>(m);
    // prev and cur hold QT for rows j - 1 and j by column k; entries left of a row's first column
    // go unused.
    vec prev(l, 0.0), cur(l, 0.0);
    // z: m times the correlation, means grouped as (m * mu[j]) * mu[k]; raw: sq[j] + sq[k] - 2 QT
    // fused, with b unused.
    auto value = [&](u64 j, u64 k, double qt) {
        if constexpr (normalize) {
            return (b[j] * b[k]) * std::fma(-(md * a[j]), a[k], qt);
        } else {
            return std::fma(-2.0, qt, a[j] + a[k]);
        }
    };
    // Each pair (j, k) counts for both windows: P[k] by the column rule, and held, which becomes
    // P[j], by the row rule.
    auto fold = [&](u64 k, double v, double& held) {
        if (normalize ? v > P[k] : v < P[k]) P[k] = v;
        if (normalize ? v > held : v < held) held = v;
    };
    for (u64 j = begin; j < end; ++j) {
        // held is read after earlier rows may have raised P[j] as a column, and written back once
        // the row ends; k > j, so this row's column folds never touch P[j].
        double held = P[j];
        // Row j starts one column later than row j - 1, so prev[k - 1] was always written. Example
        // excl = 2, l = 10: row 0 covers k = 3..9, row 1 covers k = 4..9 and reads prev[3..8].
        for (u64 k = excl + j + 1; k < l; ++k) {
            double qt;
            if (j == begin) {
                // Only the range's first row is summed directly, its products fused in p order.
                qt = 0.0;
                for (u64 p = 0; p < m; ++p) qt = std::fma(T[j + p], T[k + p], qt);
            } else {
                // The diagonal slide: the entering product is fused onto QT(j - 1, k - 1) first,
                // then the leaving one is subtracted.
                qt = std::fma(-T[k - 1], T[j - 1], std::fma(T[k + m - 1], T[j + m - 1], prev[k - 1]));
            }
            cur[k] = qt;
            fold(k, value(j, k, qt), held);
        }
        P[j] = held;
        std::swap(prev, cur);
    }
}

struct stats {
    vec mu, inv_sigma, sq;
};

stats stats_of(const vec& T, u64 m) {
    const u64 l = T.size() - m + 1;
    stats s{vec(l), vec(l), vec(l)};
    compute_mean_std(T.data(), s.mu.data(), s.inv_sigma.data(), T.size(), m);
    // Inverted in place: a zero deviation becomes +inf.
    for (double& x : s.inv_sigma) x = 1.0 / x;
    compute_squared_sum(T.data(), s.sq.data(), T.size(), m);
    return s;
}

// The whole driver, scalar, for t tasks.
template <bool normalize>
vec scalar_selfjoin(const vec& T, u64 m, int t) {
    const u64 n = T.size(), l = n - m + 1;
    // The W rows are split among the t tasks; each task folds into its own profile.
    const u64 excl = stomp::exclusion_zone(m), W = walk::row_count(l, excl);
    const stats s = stats_of(T, m);
    vec P(l);
    for (int g = 0; g < t; ++g) {
        vec own(l, normalize ? lowest : largest);
        if (normalize) {
            // Task g takes rows [row_split(g), row_split(g + 1)).
            scalar_rows<true>(T, s.mu, s.inv_sigma, own, m, excl, stomp::row_split(g, t, W),
                              stomp::row_split(g + 1, t, W));
        } else {
            scalar_rows<false>(T, s.sq, s.sq, own, m, excl, stomp::row_split(g, t, W),
                               stomp::row_split(g + 1, t, W));
        }
        // The merge is not symmetric: z takes the later task's value on a tie, raw keeps the
        // earlier one; among equal doubles only +0 and -0 differ in bits.
        for (u64 i = 0; i < l; ++i) {
            if (g == 0 || (normalize ? !(P[i] > own[i]) : own[i] < P[i])) P[i] = own[i];
        }
    }
    const double md = static_cast<double>(m);
    for (u64 i = 0; i < l; ++i) {
        if (normalize) {
            // Only a window without any admissible partner reports sqrt(2m).
            if (i + excl + 1 >= l && i <= excl && P[i] == lowest) P[i] = 0.0;
            P[i] = std::sqrt((md + md) * std::fma(-(1.0 / md), P[i], 1.0));
        } else {
            // Raw: an entry still at largest becomes +inf.
            P[i] = P[i] == largest ? std::numeric_limits<double>::infinity() : std::sqrt(P[i]);
        }
    }
    return P;
}

struct shape {
    u64 n, m;
};

// Lengths chosen so the rows end on every tail of 0 to 3 columns.
const shape shapes[] = {{1, 1},   {4, 1},   {9, 2},    {10, 8},   {12, 8},   {13, 3},
                        {20, 4},  {33, 5},  {34, 5},   {35, 5},   {36, 5},   {64, 16},
                        {97, 9},  {130, 1}, {200, 37}, {301, 100}};

bool rows_match_scalar() {
    unsigned seed = 1;
    for (const shape& sh : shapes) {
        const vec T = random_walk(sh.n, seed++);
        const u64 l = sh.n - sh.m + 1, excl = stomp::exclusion_zone(sh.m);
        const stats s = stats_of(T, sh.m);
        const u64 W = walk::row_count(l, excl);
        // Whole, front half, back two thirds, one middle row, and the empty range at W; for shapes
        // with W = 0, such as {1, 1}, every range is empty.
        const u64 ranges[][2] = {{0, W}, {0, W / 2}, {W / 3, W}, {W / 2, W / 2 + 1}, {W, W}};
        for (const auto& range : ranges) {
            // Profiles start at the fold's start value, so each entry shows exactly what the range
            // folded in.
            vec P(l, lowest), expected(l, lowest);
            stomp::selfjoin_rows<true>(T.data(), s.mu.data(), s.inv_sigma.data(), P.data(), sh.n,
                                       sh.m, excl, range[0], range[1]);
            scalar_rows<true>(T, s.mu, s.inv_sigma, expected, sh.m, excl, range[0], range[1]);
            CHECK(same_bits(P, expected));

            vec R(l, largest), expected_raw(l, largest);
            stomp::selfjoin_rows<false>(T.data(), s.sq.data(), R.data(), sh.n, sh.m, excl,
                                        range[0], range[1]);
            scalar_rows<false>(T, s.sq, s.sq, expected_raw, sh.m, excl, range[0], range[1]);
            CHECK(same_bits(R, expected_raw));
        }
    }
    return true;
}

// A NaN, an infinity and a constant stretch in the series: still the same bits everywhere.
bool non_finite_input_matches_scalar() {
    unsigned seed = 70;
    for (const shape& sh : shapes) {
        if (sh.n < 12) continue;
        vec T = random_walk(sh.n, seed++);
        T[sh.n / 2] = std::numeric_limits<double>::quiet_NaN();
        T[sh.n / 3] = std::numeric_limits<double>::infinity();
        // A run of m + 2 equal values gives up to three windows of zero deviation, whose inverse
        // is +inf.
        for (u64 i = sh.n / 6; i < sh.n / 6 + sh.m + 2 && i < sh.n; ++i) T[i] = 3.0;
        const u64 l = sh.n - sh.m + 1, excl = stomp::exclusion_zone(sh.m);
        const stats s = stats_of(T, sh.m);
        const u64 W = walk::row_count(l, excl);
        // Tile 3 is narrower than most windows and exclusion zones; 512 is wider than every
        // profile here, the longest being 202 windows.
        for (u64 tile : {3, 512}) {
            vec P(l, lowest), expected(l, lowest);
            stomp::selfjoin_rows_tiled<true>(T.data(), s.mu.data(), s.inv_sigma.data(), P.data(),
                                             sh.n, sh.m, excl, 0, W, tile);
            scalar_rows<true>(T, s.mu, s.inv_sigma, expected, sh.m, excl, 0, W);
            CHECK(same_bits(P, expected));
            vec R(l, largest), expected_raw(l, largest);
            stomp::selfjoin_rows_tiled<false>(T.data(), s.sq.data(), R.data(), sh.n, sh.m, excl,
                                              0, W, tile);
            scalar_rows<false>(T, s.sq, s.sq, expected_raw, sh.m, excl, 0, W);
            CHECK(same_bits(R, expected_raw));
        }
    }
    return true;
}

// Tiles of any width, narrower than the exclusion zone included, walk the same pairs.
bool every_tile_width_matches_scalar() {
    unsigned seed = 50;
    for (const shape& sh : shapes) {
        const vec T = random_walk(sh.n, seed++);
        const u64 l = sh.n - sh.m + 1, excl = stomp::exclusion_zone(sh.m);
        const stats s = stats_of(T, sh.m);
        const u64 W = walk::row_count(l, excl);
        // Widths from 1 up, including ones narrower than the exclusion zone (25 for m = 100).
        for (u64 tile : {1, 2, 3, 4, 5, 7, 16, 61}) {
            // Starting at W / 3 makes a later row the directly summed one.
            for (u64 begin : {u64{0}, W / 3}) {
                vec P(l, lowest), expected(l, lowest);
                stomp::selfjoin_rows_tiled<true>(T.data(), s.mu.data(), s.inv_sigma.data(),
                                                 P.data(), sh.n, sh.m, excl, begin, W, tile);
                scalar_rows<true>(T, s.mu, s.inv_sigma, expected, sh.m, excl, begin, W);
                CHECK(same_bits(P, expected));

                vec R(l, largest), expected_raw(l, largest);
                stomp::selfjoin_rows_tiled<false>(T.data(), s.sq.data(), R.data(), sh.n, sh.m,
                                                  excl, begin, W, tile);
                scalar_rows<false>(T, s.sq, s.sq, expected_raw, sh.m, excl, begin, W);
                CHECK(same_bits(R, expected_raw));
            }
        }
    }
    return true;
}

bool drivers_match_scalar_for_each_task_count() {
    unsigned seed = 100;
    for (int t : {1, 2, 3, 4, 7}) {
        // The drivers must split rows among t tasks as scalar_selfjoin does.
        omp_set_num_threads(t);
        for (const shape& sh : shapes) {
            const vec T = random_walk(sh.n, seed++);
            const u64 l = sh.n - sh.m + 1;
            vec P(l), R(l);
            stomp::selfjoin<true>(T.data(), P.data(), sh.n, sh.m);
            stomp::selfjoin<false>(T.data(), R.data(), sh.n, sh.m);
            CHECK(same_bits(P, scalar_selfjoin<true>(T, sh.m, t)));
            CHECK(same_bits(R, scalar_selfjoin<false>(T, sh.m, t)));
        }
    }
    // Leaves OpenMP at two threads.
    omp_set_num_threads(2);
    return true;
}

bool row_split_examples() {
    auto points = [](int t, u64 W) {
        std::vector<u64> s;
        for (int k = 0; k <= t; ++k) s.push_back(stomp::row_split(k, t, W));
        return s;
    };
    // Task sizes for W = 1000 are 133, 159, 208 and 500 rows: earlier ranges are shorter, as
    // earlier rows hold more columns.
    CHECK((points(4, 1000) == std::vector<u64>{0, 133, 292, 500, 1000}));
    CHECK((points(3, 100) == std::vector<u64>{0, 18, 42, 100}));
    CHECK((points(8, 10000) ==
           std::vector<u64>{0, 645, 1339, 2094, 2928, 3876, 5000, 6464, 10000}));
    // Sixteen tasks over five rows: only tasks 5, 10, 13 and 15 get rows, the last of them two.
    CHECK((points(16, 5) ==
           std::vector<u64>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 5}));
    return true;
}

bool exclusion_zone_and_rows() {
    // Each listed pair is m / 4 rounded up: 5 gives 2, 9 gives 3, 101 gives 26.
    const u64 zones[][2] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {100, 25}, {101, 26}};
    for (const auto& z : zones) CHECK(stomp::exclusion_zone(z[0]) == z[1]);
    // l = 3, excl = 2: window 0's first partner would be 3, past the last window 2, so no rows; l
    // = 4 leaves row 0 with column 3.
    CHECK(walk::row_count(3, 2) == 0);
    CHECK(walk::row_count(4, 2) == 1);
    CHECK(walk::row_count(1, 1) == 0);
    return true;
}

bool empty_range_leaves_profile_alone() {
    const vec T = random_walk(50, 7);
    const stats s = stats_of(T, 6);
    vec P(45, 0.5);
    // n = 50, m = 6 gives 45 windows; excl is passed as 2 and the range [9, 9) is empty.
    stomp::selfjoin_rows<true>(T.data(), s.mu.data(), s.inv_sigma.data(), P.data(), 50, 6, 2, 9,
                               9);
    CHECK(same_bits(P, vec(45, 0.5)));
    return true;
}

}  // namespace

// Exit status 1 if any test failed.
RUN_TESTS(rows_match_scalar, non_finite_input_matches_scalar, every_tile_width_matches_scalar,
          drivers_match_scalar_for_each_task_count, row_split_examples,
          exclusion_zone_and_rows, empty_range_leaves_profile_alone)
