// The direct sums of the finish: pairs summed side by side, each with its own window on both
// sides, against the same pairs summed one at a time, bit for bit.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "robust/centred_kernels.hpp"
#include "robust/terms.hpp"
#include "robust/walks.hpp"

using u64 = std::uint64_t;
using vec = std::vector<double>;

namespace {

/// A random walk far from zero, with a spike, so that the centring and the scale both matter.
vec walk_with_spike(u64 n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    vec T(n);
    double x = 1e4;
    for (double& v : T) v = x += step(gen);
    T[n / 2] += 1e3;
    return T;
}

bool pairs_side_by_side_match_one_at_a_time() {
    const robust::kernel_set& kernels = robust::kernels();
    for (const bool normalize : {true, false}) {
        for (const u64 m : {3, 17, 64}) {
            const u64 n = 300;
            const vec T = walk_with_spike(n, static_cast<unsigned>(m));
            const robust::series_terms s = robust::make_terms(T.data(), n, m, normalize);
            const robust::side w = robust::side_of(s);
            std::mt19937_64 gen(m);
            // Every count of pairs up to a few groups of four, so each tail runs.
            for (u64 count = 0; count <= 11; ++count) {
                std::vector<u64> is(count), js(count);
                for (u64 c = 0; c < count; ++c) {
                    is[c] = gen() % s.l;
                    js[c] = gen() % s.l;
                }
                vec together(count), alone(count);
                kernels.pair_distances[normalize](w, is.data(), w, js.data(), count, m,
                                                  together.data());
                for (u64 c = 0; c < count; ++c) {
                    kernels.distances[normalize](w, is[c], w, &js[c], 1, m, &alone[c]);
                }
                CHECK(same_bits(together, alone));
            }
        }
    }
    return true;
}

}  // namespace

RUN_TESTS(pairs_side_by_side_match_one_at_a_time)
