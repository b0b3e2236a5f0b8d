#pragma once

#include <cstdint>

#include "base/export.hpp"

namespace stomp {

/// Folds the scaled correlations of rows [row_begin, row_end) of the self-join into P:
/// P[k] by the column rule, P[i] by the row rule. Windows of the z-normalized self-join.
template <bool normalize>
TAVIREL_EXPORT void selfjoin_rows(const double* T, const double* mu, const double* inv_sigma,
                                  double* P, std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                                  std::uint64_t row_begin, std::uint64_t row_end);

/// Folds the squared distances of rows [row_begin, row_end) of the raw self-join into P.
template <bool normalize>
void selfjoin_rows(const double* T, const double* sq, double* P, std::uint64_t n, std::uint64_t m,
                   std::uint64_t excl, std::uint64_t row_begin, std::uint64_t row_end);

/// The same row walks with a given tile width (at least 1), for tests.
template <bool normalize>
void selfjoin_rows_tiled(const double* T, const double* mu, const double* inv_sigma, double* P,
                         std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                         std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t tile);
template <bool normalize>
void selfjoin_rows_tiled(const double* T, const double* sq, double* P, std::uint64_t n,
                         std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                         std::uint64_t row_end, std::uint64_t tile);

}  // namespace stomp
