// Self-join driver: window statistics once, the rows of the pair triangle split into tasks
// of equal work, one row-kernel call per task into a private profile inside one parallel
// region, then the merge and the conversion into distances.
#include "stomp/selfjoin.hpp"

#include <omp.h>

#include <cmath>
#include <vector>

#include "stats/window_stats.hpp"
#include "stomp/profile.hpp"
#include "stomp/selfjoin_rows.hpp"
#include "stomp/task_errors.hpp"

namespace stomp {

std::uint64_t exclusion_zone(std::uint64_t m) {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(m) * 0.25));
}

std::uint64_t row_count(std::uint64_t l, std::uint64_t excl) {
    return excl + 1 < l ? l - 1 - excl : 0;
}

// Row i holds W - i pairs, so the rows below x hold about 1 - (1 - x/W)^2 of all pairs;
// s(k) = W (1 - sqrt(1 - k/t)) gives every task about 1/t of them. Early tasks get fewer,
// longer rows.
std::uint64_t row_split(std::uint64_t k, int t, std::uint64_t W) {
    if (k >= static_cast<std::uint64_t>(t)) return W;
    const double inv_t = 1.0 / static_cast<double>(t);
    const double share = 1.0 - std::sqrt(std::fma(-static_cast<double>(k), inv_t, 1.0));
    return static_cast<std::uint64_t>(share * static_cast<double>(W));
}

template <bool normalize>
void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m) {
    const std::uint64_t l = n - m + 1;
    const std::uint64_t excl = exclusion_zone(m);
    const std::uint64_t W = row_count(l, excl);

    // Statistics: mean and inverse deviation, or sums of squares.
    std::vector<double> mu, inv_sigma, sq;
    if constexpr (normalize) {
        mu.resize(l);
        inv_sigma.resize(l);
        compute_mean_std(T, mu.data(), inv_sigma.data(), n, m);
        for (double& s : inv_sigma) s = 1.0 / s;
    } else {
        sq.resize(l);
        compute_squared_sum(T, sq.data(), n, m);
    }

    const int t = omp_get_max_threads();
    const double initial = normalize ? lowest_correlation : largest_squared_distance;
    std::vector<double> privates(static_cast<std::uint64_t>(t) * l, initial);
    std::vector<std::uint64_t> split(static_cast<std::uint64_t>(t) + 1);
    for (std::uint64_t k = 0; k <= static_cast<std::uint64_t>(t); ++k) split[k] = row_split(k, t, W);
    task_errors errors(static_cast<std::uint64_t>(t));

#pragma omp parallel for schedule(static) default(none) \
    shared(T, n, m, l, excl, t, mu, inv_sigma, sq, privates, split, errors)
    for (int g = 0; g < t; ++g) {
        errors.run(g, [&] {
            double* own = privates.data() + static_cast<std::uint64_t>(g) * l;
            if constexpr (normalize) {
                selfjoin_rows<true>(T, mu.data(), inv_sigma.data(), own, n, m, excl, split[g],
                                    split[g + 1]);
            } else {
                selfjoin_rows<false>(T, sq.data(), own, n, m, excl, split[g], split[g + 1]);
            }
        });
    }
    errors.rethrow_first();

    if constexpr (normalize) {
        merge_max(privates.data(), P, static_cast<std::uint64_t>(t), l);
        floor_unreached(P, l, excl);
        correlations_to_distances(P, l, m);
    } else {
        merge_min(privates.data(), P, static_cast<std::uint64_t>(t), l);
        squared_to_distances(P, l);
    }
}

template void selfjoin<true>(const double*, double*, std::uint64_t, std::uint64_t);
template void selfjoin<false>(const double*, double*, std::uint64_t, std::uint64_t);

}  // namespace stomp
