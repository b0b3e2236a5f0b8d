// Batch self-join: whole series are spread over the threads of one parallel region. Each
// thread runs the complete pipeline of its series (statistics, all rows, conversion) and
// writes straight into that series' row of P, so there is nothing to merge.
#include <omp.h>

#include <algorithm>
#include <vector>

#include "backend/backend.hpp"
#include "stats/window_stats.hpp"
#include "stomp/profile.hpp"
#include "stomp/selfjoin.hpp"
#include "stomp/selfjoin_rows.hpp"
#include "stomp/task_errors.hpp"

namespace tavirel {

namespace {

void selfjoin_one_normalized(const double* T, double* P, std::uint64_t n, std::uint64_t m,
                             std::uint64_t excl, std::uint64_t W) {
    const std::uint64_t l = n - m + 1;
    std::vector<double> mu(l), inv_sigma(l);
    compute_mean_std(T, mu.data(), inv_sigma.data(), n, m);
    for (double& s : inv_sigma) s = 1.0 / s;
    std::fill(P, P + l, stomp::lowest_correlation);
    stomp::selfjoin_rows<true>(T, mu.data(), inv_sigma.data(), P, n, m, excl, 0, W);
    stomp::floor_unreached(P, l, excl);
    stomp::correlations_to_distances(P, l, m);
}

void selfjoin_one_raw(const double* T, double* P, std::uint64_t n, std::uint64_t m,
                      std::uint64_t excl, std::uint64_t W) {
    const std::uint64_t l = n - m + 1;
    std::vector<double> sq(l);
    compute_squared_sum(T, sq.data(), n, m);
    std::fill(P, P + l, stomp::largest_squared_distance);
    stomp::selfjoin_rows<false>(T, sq.data(), P, n, m, excl, 0, W);
    stomp::squared_to_distances(P, l);
}

}  // namespace

void selfjoin_batch(const double* T, double* P, std::uint64_t batch, std::uint64_t n,
                    std::uint64_t m, bool normalize) {
    const std::uint64_t l = n - m + 1;
    const std::uint64_t excl = stomp::exclusion_zone(m);
    const std::uint64_t W = stomp::row_count(l, excl);
    auto* one_series = normalize ? &selfjoin_one_normalized : &selfjoin_one_raw;
    // The region never has more threads than this; each records its own failure.
    stomp::task_errors errors(static_cast<std::uint64_t>(omp_get_max_threads()));

#pragma omp parallel default(none) shared(T, P, batch, n, m, l, excl, W, one_series, errors)
    {
        // Contiguous blocks of series in thread order; the first batch % threads get one more.
        const std::uint64_t threads = static_cast<std::uint64_t>(omp_get_num_threads());
        const std::uint64_t id = static_cast<std::uint64_t>(omp_get_thread_num());
        const std::uint64_t q = batch / threads, r = batch % threads;
        const std::uint64_t first = id < r ? id * (q + 1) : id * q + r;
        const std::uint64_t count = id < r ? q + 1 : q;
        errors.run(id, [&] {
            for (std::uint64_t i = first; i < first + count; ++i) {
                one_series(T + i * n, P + i * l, n, m, excl, W);
            }
        });
    }
    errors.rethrow_first();
}

}  // namespace tavirel
