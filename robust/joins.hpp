#pragma once

// The profile engine's joins: self-join, AB-join and batch self-join, with nearest-neighbour
// indices when asked for.
//
// Every window gets the distance to its nearest admissible neighbour and that neighbour's
// index (the lowest index among equally near ones); the results do not depend on the number of
// threads or the instruction set. Semantics:
//
// - A window holding a NaN or an infinity has distance +inf and index -1 and is nobody's
//   neighbour; the other windows are computed as if its values were finite.
// - z-normalized: two constant windows are at distance 0, a constant and a non-constant one at
//   sqrt(m). Correlations are clamped to [-1, 1] and squared distances to at least 0.
// - A window without any admissible neighbour has distance +inf and index -1.
#include <cstdint>

#include "base/interrupt.hpp"
#include "robust/join_args.hpp"

namespace robust {

/// Self-join of T (n values, windows of m). Throws base::interrupted when stopped.
void selfjoin(const double* T, std::uint64_t n, std::uint64_t m, const join_options& options,
              const profile_out& out, base::stop_flag* stop);

/// For every window of T1, its k nearest windows of T2.
void abjoin(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2, std::uint64_t m,
            const ab_options& options, const profile_out& out, base::stop_flag* stop);

/// Self-joins of `batch` series of n values (series b at T + b n), profile b written at
/// offset b l of every array of `out`.
void selfjoin_batch(const double* T, std::uint64_t batch, std::uint64_t n, std::uint64_t m,
                    const join_options& options, const profile_out& out, base::stop_flag* stop);

/// out[j] = sum over p of T[j+p] * Q[p] for the n - m + 1 windows of T, each summed directly
/// and in order, on all threads.
void sliding_dot(const double* T, std::uint64_t n, const double* Q, std::uint64_t m, double* out,
                 base::stop_flag* stop);

}  // namespace robust
