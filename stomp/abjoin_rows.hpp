#pragma once

#include <cstdint>

#include "base/export.hpp"

namespace stomp {

/// Folds the scaled correlations of rows (windows of T2) [row_begin, row_end) against every
/// window of T1 into P (n1 - m + 1 values), each entry by running maximum.
template <bool normalize>
TAVIREL_EXPORT void abjoin_rows(const double* T1, const double* T2, const double* mu1,
                                const double* inv_sigma1, const double* mu2,
                                const double* inv_sigma2, double* P, std::uint64_t n1,
                                std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end);

/// Folds the squared distances of rows [row_begin, row_end) into P, each entry by running
/// minimum.
template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* sq1, const double* sq2,
                 double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                 std::uint64_t row_end);

/// The same row walks with a given tile width (at least 1), for tests.
template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* mu1,
                       const double* inv_sigma1, const double* mu2, const double* inv_sigma2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile);
template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* sq1, const double* sq2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile);

}  // namespace stomp
