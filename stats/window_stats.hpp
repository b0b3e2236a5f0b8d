#pragma once

#include <cstdint>

#include "base/export.hpp"

/// Mean and population standard deviation of every window of m values of T (n values),
/// into mu and sigma (n - m + 1 values each), from running sums in one pass.
TAVIREL_EXPORT void compute_mean_std(const double* T, double* mu, double* sigma, std::uint64_t n,
                                     std::uint64_t m);

/// Sum of the squares of every window of m values of T into sq (n - m + 1 values).
TAVIREL_EXPORT void compute_squared_sum(const double* T, double* sq, std::uint64_t n,
                                        std::uint64_t m);
