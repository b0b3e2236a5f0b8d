// Window statistics from running sums.
//
// The entering sums S, Q add every value (and its rounded square) once; the leaving sums
// S0, Q0 add every value that has left the window, its square fused into the sum. A
// window's statistic is the difference of the two, so the cost does not depend on m.
// The sums are never re-centred: the rounding of a window depends on all values before it.
//
//   mu    = (S - S0) / m                      (times one reciprocal of m)
//   sigma = sqrt((Q - Q0) / m - mu^2)         (one fma, not clamped: rounding may give NaN)
#include "stats/window_stats.hpp"

#include <cmath>

void compute_mean_std(const double* T, double* mu, double* sigma, std::uint64_t n,
                      std::uint64_t m) {
    if (n == 0) return;
    const double r = 1.0 / static_cast<double>(m);
    double S = 0.0, Q = 0.0, S0 = 0.0, Q0 = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double x = T[i];
        S = S + x;
        Q = Q + x * x;
        if (i + 1 >= m) {
            const std::uint64_t j = i + 1 - m;
            const double mean = (S - S0) * r;
            mu[j] = mean;
            sigma[j] = std::sqrt(std::fma(Q - Q0, r, -(mean * mean)));
            const double y = T[j];
            Q0 = std::fma(y, y, Q0);
            S0 = S0 + y;
        }
    }
}

void compute_squared_sum(const double* T, double* sq, std::uint64_t n, std::uint64_t m) {
    if (n == 0) return;
    double Q = 0.0, Q0 = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double x = T[i];
        Q = Q + x * x;
        if (i + 1 >= m) {
            const std::uint64_t j = i + 1 - m;
            sq[j] = Q - Q0;
            const double y = T[j];
            Q0 = std::fma(y, y, Q0);
        }
    }
}
