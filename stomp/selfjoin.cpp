// Self-join driver: window statistics once, the rows of the pair triangle split into tasks
// of equal work, one row-kernel call per task into a private profile inside one parallel
// region, then the merge, the floor and the conversion into distances.
#include "stomp/selfjoin.hpp"

#include <cmath>
#include <vector>

#include "base/tasks.hpp"
#include "stomp/reduce.hpp"
#include "stomp/row_kernels.hpp"
#include "stomp/window_terms.hpp"
#include "walk/geometry.hpp"
#include "walk/keep.hpp"

namespace stomp {

std::uint64_t exclusion_zone(std::uint64_t m) {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(m) * 0.25));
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

namespace {

/// Folds rows [row_begin, row_end) into P with the active kernels.
template <bool normalize>
void fold_rows(const window_terms& w, const double* T, double* P, std::uint64_t n, std::uint64_t m,
               std::uint64_t excl, std::uint64_t row_begin, std::uint64_t row_end,
               base::stop_flag* stop) {
    const selfjoin_rows_args args{
        T,         w.mu.data(), w.inv_sigma.data(), w.sq.data(), P,   n, m, excl,
        row_begin, row_end,     walk::column_tile,  nullptr,     stop};
    run_with_scratch(normalize ? kernels().selfjoin_rows_z : kernels().selfjoin_rows_raw, args,
                     walk::triangle(n - m + 1, excl));
}

/// The merged profile of a self-join into distances.
template <bool normalize>
void finish(double* P, std::uint64_t l, std::uint64_t m, std::uint64_t excl) {
    if constexpr (normalize) {
        floor_unpaired(P, l, excl);
        correlations_to_distances(P, l, m);
    } else {
        squared_to_distances(P, l);
    }
}

}  // namespace

template <bool normalize>
void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m, base::stop_flag* stop) {
    const std::uint64_t l = n - m + 1;
    const std::uint64_t excl = exclusion_zone(m);
    const std::uint64_t W = walk::row_count(l, excl);
    const window_terms w(T, n, m, normalize);

    const int t = base::task_count();
    const auto tasks = static_cast<std::uint64_t>(t);
    std::vector<double> privates(tasks * l, walk::initial_value(normalize));
    std::vector<std::uint64_t> split(tasks + 1);
    for (std::uint64_t k = 0; k <= tasks; ++k) split[k] = row_split(k, t, W);

    base::run_tasks(
        tasks,
        [&](std::uint64_t g, int) {
            fold_rows<normalize>(w, T, privates.data() + g * l, n, m, excl, split[g], split[g + 1],
                                 stop);
        },
        stop);

    merge<normalize>(privates.data(), P, tasks, l);
    finish<normalize>(P, l, m, excl);
}

template <bool normalize>
void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m) {
    selfjoin<normalize>(T, P, n, m, nullptr);
}

template <bool normalize>
void selfjoin_one(const double* T, double* P, std::uint64_t n, std::uint64_t m,
                  base::stop_flag* stop) {
    const std::uint64_t l = n - m + 1;
    const std::uint64_t excl = exclusion_zone(m);
    const window_terms w(T, n, m, normalize);
    for (std::uint64_t i = 0; i < l; ++i) P[i] = walk::initial_value(normalize);
    fold_rows<normalize>(w, T, P, n, m, excl, 0, walk::row_count(l, excl), stop);
    finish<normalize>(P, l, m, excl);
}

template void selfjoin<true>(const double*, double*, std::uint64_t, std::uint64_t);
template void selfjoin<false>(const double*, double*, std::uint64_t, std::uint64_t);
template void selfjoin<true>(const double*, double*, std::uint64_t, std::uint64_t,
                             base::stop_flag*);
template void selfjoin<false>(const double*, double*, std::uint64_t, std::uint64_t,
                              base::stop_flag*);
template void selfjoin_one<true>(const double*, double*, std::uint64_t, std::uint64_t,
                                 base::stop_flag*);
template void selfjoin_one<false>(const double*, double*, std::uint64_t, std::uint64_t,
                                  base::stop_flag*);

}  // namespace stomp
