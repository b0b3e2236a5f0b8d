// The AB-join row kernels as functions of their own: scratch allocated here, the walk run by
// the kernels of the active instruction set (row_kernels.hpp).
#include "stomp/abjoin_rows.hpp"

#include "stomp/row_kernels.hpp"
#include "walk/geometry.hpp"

namespace stomp {

namespace {

// Picks the z-normalized or raw kernel and walks a rectangle of every T1 window, e.g. n1 = 100, m
// = 10 gives 91 columns; `run_with_scratch` provides the scratch.
void run(const abjoin_rows_args& a, bool normalize) {
    run_with_scratch(normalize ? kernels().abjoin_rows_z : kernels().abjoin_rows_raw, a,
                     walk::rectangle(a.n1 - a.m + 1));
}

}  // namespace

template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* mu1,
                       const double* inv_sigma1, const double* mu2, const double* inv_sigma2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile) {
    // Makes the mean and deviation overload compile only as `abjoin_rows_tiled<true>`, the only
    // form instantiated below.
    static_assert(normalize, "means and deviations belong to the z-normalized join");
    // Sums of squares are null for the z-normalized kernel; the last pointer, the stop flag, is
    // null, so these walks cannot be interrupted.
    run({T1, T2, mu1, inv_sigma1, mu2, inv_sigma2, nullptr, nullptr, P, n1, m, row_begin, row_end,
         tile, nullptr, nullptr},
        true);
}

template <bool normalize>
void abjoin_rows_tiled(const double* T1, const double* T2, const double* sq1, const double* sq2,
                       double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                       std::uint64_t row_end, std::uint64_t tile) {
    // Mirrors the other overload: only `<false>` can take sums of squares.
    static_assert(!normalize, "sums of squares belong to the raw join");
    // Means and inverse deviations are null here, since the raw kernel reads `sq1` and `sq2`.
    run({T1, T2, nullptr, nullptr, nullptr, nullptr, sq1, sq2, P, n1, m, row_begin, row_end, tile,
         nullptr, nullptr},
        false);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* mu1, const double* inv_sigma1,
                 const double* mu2, const double* inv_sigma2, double* P, std::uint64_t n1,
                 std::uint64_t m, std::uint64_t row_begin, std::uint64_t row_end) {
    // Uses the tile width of the library's own walks, `walk::column_tile`.
    abjoin_rows_tiled<normalize>(T1, T2, mu1, inv_sigma1, mu2, inv_sigma2, P, n1, m, row_begin,
                                 row_end, walk::column_tile);
}

template <bool normalize>
void abjoin_rows(const double* T1, const double* T2, const double* sq1, const double* sq2,
                 double* P, std::uint64_t n1, std::uint64_t m, std::uint64_t row_begin,
                 std::uint64_t row_end) {
    abjoin_rows_tiled<normalize>(T1, T2, sq1, sq2, P, n1, m, row_begin, row_end, walk::column_tile);
}

// Only the valid pairings are instantiated; the others would fail the `static_assert` above.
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
