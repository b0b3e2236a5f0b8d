#pragma once

#include <cstdint>

#include "base/export.hpp"
#include "base/interrupt.hpp"

namespace stomp {

/// AB-join matrix profile of T1 (n1 values) against T2 (n2 values) into P (n1 - m + 1
/// values): z-normalized Euclidean distances when normalize, raw otherwise.
template <bool normalize>
TAVIREL_EXPORT void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1,
                           std::uint64_t n2, std::uint64_t m);

/// The same AB-join, stopping early (and throwing base::interrupted) when `stop` is raised.
template <bool normalize>
void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1, std::uint64_t n2,
            std::uint64_t m, base::stop_flag* stop);

}  // namespace stomp
