#pragma once

#include <cstdint>

#include "base/export.hpp"
#include "base/interrupt.hpp"

/// Dot products of Q (m values) with every window of T (n values), out[j] = sum_p T[j+p]*Q[p],
/// as a linear convolution by real FFTs of length 2n. Writes out (n - m + 1) only at the end.
TAVIREL_EXPORT void sliding_dot_product_fft(const double* T, const double* Q, double* out,
                                            std::uint64_t n, std::uint64_t m);

/// The same, stopping early (throwing base::interrupted, out untouched) when `stop` is raised.
void sliding_dot_product_fft(const double* T, const double* Q, double* out, std::uint64_t n,
                             std::uint64_t m, base::stop_flag* stop);

/// The same dot products by direct fused sums, query position outside, outputs inside.
TAVIREL_EXPORT void sliding_dot_product_naive(const double* T, const double* Q, double* out,
                                              std::uint64_t n, std::uint64_t m);
