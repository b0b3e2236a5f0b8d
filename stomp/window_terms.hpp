#pragma once

#include <cstdint>
#include <vector>

namespace stomp {

/// What the kernels read of every window of a series: the means and inverse standard
/// deviations (z-normalized; the array named for the inverse holds it once made, a zero
/// deviation as +inf), or the sums of squares (raw).
struct window_terms {
    std::vector<double> mu, inv_sigma, sq;

    window_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize);
};

}  // namespace stomp
