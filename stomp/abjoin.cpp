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
// The windows of T2 (the rows) are split into t tasks of equal row counts, t taken once from
// the OpenMP runtime. Every row spans all columns, so equal row counts give equal work.
// Each task folds its rows into a private profile; the profiles are merged in task order
// on the calling thread after the region, so the result depends on t but not on which
// thread ran which task.
#include "stomp/abjoin.hpp"

#include <omp.h>

#include <vector>

#include "stats/window_stats.hpp"
#include "stomp/abjoin_rows.hpp"
#include "stomp/profile.hpp"
#include "stomp/task_errors.hpp"

namespace stomp {

namespace {

// 1 / sigma, a true division: a zero deviation becomes +inf and a NaN stays NaN.
void invert(std::vector<double>& sigma) {
    for (double& s : sigma) s = 1.0 / s;
}

// Runs rows(profile, row_begin, row_end) for the t tasks over the rows [0, l2), each into
// its own private profile of l1 entries, and merges the profiles into P. Nothing is written
// to P when a task fails: its exception is raised here instead.
template <bool normalize, class Rows>
void run_tasks(double* P, std::uint64_t l1, std::uint64_t l2, const Rows& rows) {
    const int tasks = omp_get_max_threads();
    const std::uint64_t t = static_cast<std::uint64_t>(tasks);
    std::vector<double> privates(t * l1, normalize ? lowest_correlation : largest_squared_distance);
    task_errors errors(t);
    double* const profiles = privates.data();

#pragma omp parallel for schedule(static) default(none) shared(rows, errors) \
    firstprivate(tasks, t, l1, l2, profiles)
    for (int g = 0; g < tasks; ++g) {
        const std::uint64_t ug = static_cast<std::uint64_t>(g);
        const std::uint64_t row_begin = l2 * ug / t, row_end = l2 * (ug + 1) / t;
        double* const profile = profiles + ug * l1;
        errors.run(ug, [&] { rows(profile, row_begin, row_end); });
    }

    errors.rethrow_first();
    if constexpr (normalize) {
        merge_max(profiles, P, t, l1);
    } else {
        merge_min(profiles, P, t, l1);
    }
}

}  // namespace

template <bool normalize>
void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1, std::uint64_t n2,
            std::uint64_t m) {
    const std::uint64_t l1 = n1 - m + 1, l2 = n2 - m + 1;
    if constexpr (normalize) {
        std::vector<double> mu1(l1), inv_sigma1(l1), mu2(l2), inv_sigma2(l2);
        compute_mean_std(T1, mu1.data(), inv_sigma1.data(), n1, m);
        invert(inv_sigma1);
        compute_mean_std(T2, mu2.data(), inv_sigma2.data(), n2, m);
        invert(inv_sigma2);
        run_tasks<true>(P, l1, l2, [&](double* profile, std::uint64_t begin, std::uint64_t end) {
            abjoin_rows<true>(T1, T2, mu1.data(), inv_sigma1.data(), mu2.data(), inv_sigma2.data(),
                              profile, n1, m, begin, end);
        });
        correlations_to_distances(P, l1, m);
    } else {
        std::vector<double> sq1(l1), sq2(l2);
        compute_squared_sum(T1, sq1.data(), n1, m);
        compute_squared_sum(T2, sq2.data(), n2, m);
        run_tasks<false>(P, l1, l2, [&](double* profile, std::uint64_t begin, std::uint64_t end) {
            abjoin_rows<false>(T1, T2, sq1.data(), sq2.data(), profile, n1, m, begin, end);
        });
        // An entry no candidate reached (still the initial value) becomes +inf.
        squared_to_distances(P, l1);
    }
}

template void abjoin<true>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                           std::uint64_t);
template void abjoin<false>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                            std::uint64_t);

}  // namespace stomp
