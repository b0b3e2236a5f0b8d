// Batch self-join: whole series are spread over the tasks of one parallel region, in
// contiguous blocks. Each task runs the self-join pipeline of its series one after another
// (statistics, all rows in one kernel call, conversion), straight into the series' rows of P,
// so there is nothing to merge and no series depends on how the batch was split.
#include "backend/backend.hpp"
#include "base/interrupt.hpp"
#include "base/tasks.hpp"
#include "stomp/selfjoin.hpp"

namespace tavirel {

void selfjoin_batch(const double* T, double* P, std::uint64_t batch, std::uint64_t n,
                    std::uint64_t m, bool normalize) {
    const std::uint64_t l = n - m + 1;
    auto* one_series = normalize ? &stomp::selfjoin_one<true> : &stomp::selfjoin_one<false>;
    base::stop_flag stop;
    base::run_contiguous(
        batch, [&](std::uint64_t i) { one_series(T + i * n, P + i * l, n, m, &stop); }, &stop);
}

}  // namespace tavirel
