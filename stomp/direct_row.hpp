#pragma once

// The first row of a kernel call: dot products summed directly, before the recurrence takes
// over. Shared by the self-join and the AB-join.
#include <algorithm>
#include <cstdint>

#include "stomp/lanes.hpp"

namespace stomp {

/// out[k] = sum over p = 0 .. m-1 of series[k+p] * query[p], for every column k in
/// [begin, end): m sweeps, one fused term per column and sweep, each column starting from the
/// +0.0 it holds and taking its terms in increasing p. The sweeps run a tile at a time, so the
/// part of the row they add to stays in cache.
inline void direct_row(const double* series, const double* query, std::uint64_t m,
                       std::uint64_t begin, std::uint64_t end, std::uint64_t tile, double* out) {
    for (std::uint64_t c0 = begin; c0 < end; c0 += tile) {
        const std::uint64_t c1 = std::min(c0 + tile, end);
        for (std::uint64_t p = 0; p < m; ++p) {
            const double q = query[p];
            lanes::for_columns(c0, c1, [&](auto v, std::uint64_t k) {
                using V = decltype(v);
                lanes::store(out + k, lanes::fma(lanes::load<V>(series + k + p),
                                                 lanes::splat<V>(q), lanes::load<V>(out + k)));
            });
        }
    }
}

}  // namespace stomp
