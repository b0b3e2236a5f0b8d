// Window statistics and sliding dot products: exact sums on small integers, the FFT against
// direct sums, and the running sums against a plain scalar reading of the algorithm.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "stats/sliding_dot.hpp"
#include "stats/window_stats.hpp"

namespace {

constexpr double sentinel = -12345.0;

std::vector<double> small_integers(std::uint64_t n, std::mt19937_64& gen, int bound) {
    std::uniform_int_distribution<int> pick(-bound, bound);
    std::vector<double> v(n);
    for (auto& x : v) x = pick(gen);
    return v;
}

std::vector<double> uniform(std::uint64_t n, std::mt19937_64& gen, double lo, double hi) {
    std::uniform_real_distribution<double> pick(lo, hi);
    std::vector<double> v(n);
    for (auto& x : v) x = pick(gen);
    return v;
}

// Every window of the sweep: n up to 20, so every tail length of a four-wide loop runs.
bool naive_is_exact_on_small_integers() {
    std::mt19937_64 gen(1);
    for (std::uint64_t n = 1; n <= 20; ++n) {
        for (std::uint64_t m = 1; m <= n; ++m) {
            const auto T = small_integers(n, gen, 9), Q = small_integers(m, gen, 9);
            const std::uint64_t l = n - m + 1;
            std::vector<double> out(l + 1, sentinel);
            sliding_dot_product_naive(T.data(), Q.data(), out.data(), n, m);
            for (std::uint64_t j = 0; j < l; ++j) {
                std::int64_t sum = 0;
                for (std::uint64_t k = 0; k < m; ++k) {
                    sum += static_cast<std::int64_t>(T[j + k]) * static_cast<std::int64_t>(Q[k]);
                }
                CHECK(out[j] == static_cast<double>(sum));
            }
            CHECK(out[l] == sentinel);
        }
    }
    return true;
}

// Each output accumulates its products in increasing query position from +0.0, every
// product fused with its addition.
bool naive_matches_fused_sums_bit_for_bit() {
    std::mt19937_64 gen(2);
    const std::uint64_t shapes[][2] = {{1, 1}, {5, 2}, {37, 7}, {100, 100}, {1003, 64}};
    for (const auto& s : shapes) {
        const std::uint64_t n = s[0], m = s[1], l = n - m + 1;
        const auto T = uniform(n, gen, -3, 3), Q = uniform(m, gen, -3, 3);
        std::vector<double> out(l), expected(l);
        sliding_dot_product_naive(T.data(), Q.data(), out.data(), n, m);
        for (std::uint64_t j = 0; j < l; ++j) {
            double acc = 0.0;
            for (std::uint64_t k = 0; k < m; ++k) acc = std::fma(T[j + k], Q[k], acc);
            expected[j] = acc;
        }
        CHECK(same_bits(out, expected));
    }
    return true;
}

bool fft_agrees_with_naive() {
    std::mt19937_64 gen(3);
    // transform lengths 2n with awkward factors: 2 * 97, 2 * 1031, 2 * 3 * 7 * 11
    const std::uint64_t shapes[][2] = {{1, 1},   {2, 1},   {2, 2},      {3, 2},       {16, 5},
                                       {97, 13}, {231, 1}, {1000, 100}, {1031, 1031}, {1031, 7}};
    for (const auto& s : shapes) {
        const std::uint64_t n = s[0], m = s[1], l = n - m + 1;
        const auto T = uniform(n, gen, -10, 10), Q = uniform(m, gen, -10, 10);
        std::vector<double> fft(l + 1, sentinel), naive(l);
        sliding_dot_product_fft(T.data(), Q.data(), fft.data(), n, m);
        sliding_dot_product_naive(T.data(), Q.data(), naive.data(), n, m);
        double scale = 0.0;
        for (double q : Q) scale += std::fabs(q);
        scale *= 10.0;
        for (std::uint64_t j = 0; j < l; ++j) CHECK(std::fabs(fft[j] - naive[j]) <= 1e-12 * scale);
        CHECK(fft[l] == sentinel);
    }
    return true;
}

// Squares of small integers are exact, so both running sums are exact and every window's
// sum of squares is exact too.
bool squared_sum_is_exact_on_small_integers() {
    std::mt19937_64 gen(4);
    for (std::uint64_t n = 1; n <= 40; n += 3) {
        for (std::uint64_t m = 1; m <= n; m += 2) {
            const auto T = small_integers(n, gen, 1000);
            const std::uint64_t l = n - m + 1;
            std::vector<double> sq(l + 1, sentinel);
            compute_squared_sum(T.data(), sq.data(), n, m);
            for (std::uint64_t j = 0; j < l; ++j) {
                std::int64_t sum = 0;
                for (std::uint64_t k = 0; k < m; ++k) {
                    const auto x = static_cast<std::int64_t>(T[j + k]);
                    sum += x * x;
                }
                CHECK(sq[j] == static_cast<double>(sum));
            }
            CHECK(sq[l] == sentinel);
        }
    }
    return true;
}

bool squared_sum_of_constant_windows() {
    for (double c : {3.0, -0.5, 1024.0, 0.0}) {
        for (std::uint64_t m : {1, 2, 3, 7, 16}) {
            const std::vector<double> T(50, c);
            std::vector<double> sq(51 - m);
            compute_squared_sum(T.data(), sq.data(), 50, m);
            for (double v : sq) CHECK(v == static_cast<double>(m) * c * c);
        }
    }
    return true;
}

// Fewer values than a window: nothing is written. No values: nothing is read either.
bool short_series_write_nothing() {
    const std::vector<double> T{1.0, 2.0, 3.0};
    std::vector<double> a(2, sentinel), b(2, sentinel);
    compute_mean_std(T.data(), a.data(), b.data(), 3, 4);
    compute_squared_sum(T.data(), a.data(), 3, 4);
    compute_mean_std(nullptr, a.data(), b.data(), 0, 1);
    compute_squared_sum(nullptr, a.data(), 0, 1);
    CHECK(a[0] == sentinel && a[1] == sentinel && b[0] == sentinel && b[1] == sentinel);
    return true;
}

// The running sums read straight from the algorithm: entering squares rounded before they are
// added, leaving squares fused into their sum, one reciprocal of m, the variance fused.
void scalar_mean_std(const std::vector<double>& T, std::uint64_t m, std::vector<double>& mu,
                     std::vector<double>& sigma, std::vector<double>& sq) {
    const double r = 1.0 / static_cast<double>(m);
    double S = 0.0, Q = 0.0, S0 = 0.0, Q0 = 0.0;
    for (std::uint64_t i = 0; i < T.size(); ++i) {
        S = S + T[i];
        const double square = T[i] * T[i];
        Q = Q + square;
        if (i + 1 < m) continue;
        const std::uint64_t j = i + 1 - m;
        mu[j] = (S - S0) * r;
        const double mean_square = mu[j] * mu[j];
        sigma[j] = std::sqrt(std::fma(Q - Q0, r, -mean_square));
        sq[j] = Q - Q0;
        Q0 = std::fma(T[j], T[j], Q0);
        S0 = S0 + T[j];
    }
}

bool running_sums_match_scalar_reading() {
    std::mt19937_64 gen(5);
    for (std::uint64_t m : {1, 3, 10, 64}) {
        const std::uint64_t n = 500, l = n - m + 1;
        const auto T = uniform(n, gen, -1e3, 1e3);
        std::vector<double> mu(l), sigma(l), sq(l), e_mu(l), e_sigma(l), e_sq(l);
        compute_mean_std(T.data(), mu.data(), sigma.data(), n, m);
        compute_squared_sum(T.data(), sq.data(), n, m);
        scalar_mean_std(T, m, e_mu, e_sigma, e_sq);
        CHECK(same_bits(mu, e_mu));
        CHECK(same_bits(sigma, e_sigma));
        CHECK(same_bits(sq, e_sq));
    }
    return true;
}

}  // namespace

RUN_TESTS(naive_is_exact_on_small_integers, naive_matches_fused_sums_bit_for_bit,
          fft_agrees_with_naive, squared_sum_is_exact_on_small_integers,
          squared_sum_of_constant_windows, short_series_write_nothing,
          running_sums_match_scalar_reading)
