#pragma once

#include <cstdint>

#include "base/export.hpp"

// The interface the Python module calls. This is the CPU backend: one device, number 0.
// No nanobind type appears below this header.
namespace tavirel {

/// Marks the backend initialized; throws std::runtime_error if it already is.
TAVIREL_EXPORT void initialize();
/// Marks the backend uninitialized; throws std::runtime_error if it is not initialized.
TAVIREL_EXPORT void finalize();
/// Number of devices: always 1.
TAVIREL_EXPORT int get_device_count();
/// Accepts device 0 only; throws std::runtime_error for any other number.
TAVIREL_EXPORT void use_device(int device);
/// The device of the calling thread: always 0.
TAVIREL_EXPORT int get_current_device();

/// Dot products of Q (m values) with every window of T (n values) into out (n - m + 1).
TAVIREL_EXPORT void sliding_dot_product(const double* T, const double* Q, double* out,
                                        std::uint64_t n, std::uint64_t m);
/// Mean and population standard deviation of every window of m values of T.
TAVIREL_EXPORT void compute_mean_std(const double* T, double* mu, double* sigma, std::uint64_t n,
                                     std::uint64_t m);
/// Self-join matrix profile of T into P (n - m + 1 values).
TAVIREL_EXPORT void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m,
                             bool normalize);
/// Self-join matrix profiles of batch series of n values each (row b at T + b*n into P + b*l).
TAVIREL_EXPORT void selfjoin_batch(const double* T, double* P, std::uint64_t batch,
                                   std::uint64_t n, std::uint64_t m, bool normalize);
/// AB-join matrix profile of T1 against T2 into P (n1 - m + 1 values).
TAVIREL_EXPORT void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1,
                           std::uint64_t n2, std::uint64_t m, bool normalize);

}  // namespace tavirel
