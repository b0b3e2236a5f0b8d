// AB-join driver (STOMP: Zhu et al., "Matrix Profile II", ICDM 2016).
//
// For every window k of T1 the distance to its nearest window j of T2:
//
//   z-normalized: P[k] = sqrt(2m * (1 - c / m)), c the largest scaled correlation c(j, k)
//   raw:          P[k] = sqrt(d2), d2 the smallest sq1[k] + sq2[j] - 2 QT(j, k)
//
// Nothing is clamped: rounding past a perfect match gives NaN. A window of T1 that no
// candidate reached (all NaN) ends as +inf in both forms.
//
// The windows of T2 (the rows) are split into t tasks of equal row counts. Every row spans
// all columns, so equal row counts give equal work. Each task folds its rows into a private
// profile; the profiles are merged in task order on the calling thread after the region, so
// the result depends on t but not on which thread ran which task.
#include "stomp/abjoin.hpp"

#include <vector>

#include "base/tasks.hpp"
#include "stomp/reduce.hpp"
#include "stomp/row_kernels.hpp"
#include "stomp/window_terms.hpp"
#include "walk/geometry.hpp"
#include "walk/keep.hpp"

namespace stomp {

template <bool normalize>
void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1, std::uint64_t n2,
            std::uint64_t m, base::stop_flag* stop) {
    const std::uint64_t l1 = n1 - m + 1, l2 = n2 - m + 1;
    const window_terms a(T1, n1, m, normalize), b(T2, n2, m, normalize);

    const auto t = static_cast<std::uint64_t>(base::task_count());
    std::vector<double> privates(t * l1, walk::initial_value(normalize));
    base::run_tasks(
        t,
        [&](std::uint64_t g, int) {
            const std::uint64_t row_begin = l2 * g / t, row_end = l2 * (g + 1) / t;
            const abjoin_rows_args args{T1,
                                        T2,
                                        a.mu.data(),
                                        a.inv_sigma.data(),
                                        b.mu.data(),
                                        b.inv_sigma.data(),
                                        a.sq.data(),
                                        b.sq.data(),
                                        privates.data() + g * l1,
                                        n1,
                                        m,
                                        row_begin,
                                        row_end,
                                        walk::column_tile,
                                        nullptr,
                                        stop};
            run_with_scratch(normalize ? kernels().abjoin_rows_z : kernels().abjoin_rows_raw, args,
                             walk::rectangle(l1));
        },
        stop);

    merge<normalize>(privates.data(), P, t, l1);
    if constexpr (normalize) {
        correlations_to_distances(P, l1, m);
    } else {
        // An entry no candidate reached (still the initial value) becomes +inf.
        squared_to_distances(P, l1);
    }
}

template <bool normalize>
void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1, std::uint64_t n2,
            std::uint64_t m) {
    abjoin<normalize>(T1, T2, P, n1, n2, m, nullptr);
}

template void abjoin<true>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                           std::uint64_t);
template void abjoin<false>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                            std::uint64_t);
template void abjoin<true>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                           std::uint64_t, base::stop_flag*);
template void abjoin<false>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                            std::uint64_t, base::stop_flag*);

}  // namespace stomp
