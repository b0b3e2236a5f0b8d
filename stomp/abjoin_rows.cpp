// The AB-join row kernels as functions of their own: scratch allocated here, the walk run by
// the kernels of the active instruction set (row_kernels.hpp).
#include "stomp/abjoin_rows.hpp"

#include <vector>

#include "stomp/row_kernels.hpp"
#include "walk/geometry.hpp"

namespace stomp {

namespace {

void run(const abjoin_rows_args& a, bool normalize) {
    if (a.row_begin >= a.row_end) return;
    const std::uint64_t l1 = a.n1 - a.m + 1;
    std::vector<double> scratch(
        walk::walk_scratch_size(walk::rectangle(l1), a.row_begin, a.row_end, a.tile));
    abjoin_rows_args with_scratch = a;
    with_scratch.scratch = scratch.data();
    normalize ? kernels().abjoin_rows_z(with_scratch) : kernels().abjoin_rows_raw(with_scratch);
}

}  // namespace

template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* mu1,
                       const double* inv_sigma1, const double* mu2, const double* inv_sigma2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile) {
    static_assert(normalize, "means and deviations belong to the z-normalized join");
    run({T1, T2, mu1, inv_sigma1, mu2, inv_sigma2, nullptr, nullptr, P, n1, m, row_begin, row_end,
         tile, nullptr, nullptr},
        true);
}

template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* sq1, const double* sq2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile) {
    static_assert(!normalize, "sums of squares belong to the raw join");
    run({T1, T2, nullptr, nullptr, nullptr, nullptr, sq1, sq2, P, n1, m, row_begin, row_end, tile,
         nullptr, nullptr},
        false);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* mu1, const double* inv_sigma1,
                 const double* mu2, const double* inv_sigma2, double* P, std::uint64_t n1,
                 std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end) {
    abjoin_rows_tiled<normalize>(T1, T2, mu1, inv_sigma1, mu2, inv_sigma2, P, n1, m, row_begin,
                                 row_end, walk::column_tile);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* sq1, const double* sq2,
                 double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                 std::uint64_t row_end) {
    abjoin_rows_tiled<normalize>(T1, T2, sq1, sq2, P, n1, m, row_begin, row_end, walk::column_tile);
}

template void abjoin_rows<true>(const double*, const double*, const double*, const double*,
                                const double*, const double*, double*, std::uint64_t, std::uint64_t,
                                std::uint64_t, std::uint64_t);
template void abjoin_rows<false>(const double*, const double*, const double*, const double*,
                                 double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
template void abjoin_rows_tiled<true>(const double*, const double*, const double*, const double*,
                                      const double*, const double*, double*, std::uint64_t,
                                      std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template void abjoin_rows_tiled<false>(const double*, const double*, const double*, const double*,
                                       double*, std::uint64_t, std::uint64_t, std::uint64_t,
                                       std::uint64_t, std::uint64_t);

}  // namespace stomp
