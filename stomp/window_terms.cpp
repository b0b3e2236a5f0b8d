/*
 * Builds what the kernels read for the l = n - m + 1 windows: means and reciprocal deviations,
 * inverted in place then moved into inv_sigma, when normalizing; otherwise only sums of squares.
 */
#include "stomp/window_terms.hpp"

#include <utility>

#include "stats/window_stats.hpp"

namespace stomp {

window_terms::window_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize) {
    const std::uint64_t l = n - m + 1;
    if (normalize) {
        mu.resize(l);
        std::vector<double> sigma(l);
        compute_mean_std(T, mu.data(), sigma.data(), n, m);
        for (double& s : sigma) s = 1.0 / s;  // a true division: 0 gives +inf, NaN stays NaN
        inv_sigma = std::move(sigma);
    } else {
        sq.resize(l);
        compute_squared_sum(T, sq.data(), n, m);
    }
}

}  // namespace stomp
