// The self-join row kernels as functions of their own: scratch allocated here, the walk run
// by the kernels of the active instruction set (row_kernels.hpp).
#include "stomp/selfjoin_rows.hpp"

#include "stomp/row_kernels.hpp"
#include "walk/geometry.hpp"

namespace stomp {

namespace {

// Picks the z-normalized or raw self-join kernel of the active instruction set. It runs that
// kernel with scratch sized for the triangle of l = n - m + 1 windows and excl. An empty row range
// returns before anything is allocated.
void run(const selfjoin_rows_args& a, bool normalize) {
    run_with_scratch(normalize ? kernels().selfjoin_rows_z : kernels().selfjoin_rows_raw, a,
                     walk::triangle(a.n - a.m + 1, a.excl));
}

}  // namespace

// The z-normalized form passes sq, scratch and stop as null. run_with_scratch swaps in its own
// scratch buffer, and a null stop means the walk never stops early.
template <bool normalize>
void selfjoin_rows_tiled(const double* T, const double* mu, const double* inv_sigma, double* P,
                         std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                         std::uint64_t row_begin, std::uint64_t row_end, std::uint64_t tile) {
    // Instantiating this overload with false fails at compile time, so the argument list decides
    // the form.
    static_assert(normalize, "means and deviations belong to the z-normalized self-join");
    run({T, mu, inv_sigma, nullptr, P, n, m, excl, row_begin, row_end, tile, nullptr, nullptr},
        true);
}

// The raw form passes mu and inv_sigma as null, since the raw pair value and row entry read only
// the sums of squares.
template <bool normalize>
void selfjoin_rows_tiled(const double* T, const double* sq, double* P, std::uint64_t n,
                         std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                         std::uint64_t row_end, std::uint64_t tile) {
    static_assert(!normalize, "sums of squares belong to the raw self-join");
    run({T, nullptr, nullptr, sq, P, n, m, excl, row_begin, row_end, tile, nullptr, nullptr},
        false);
}

// Behaves as the tiled form, with the tile fixed at walk::column_tile.
template <bool normalize>
void selfjoin_rows(const double* T, const double* mu, const double* inv_sigma, double* P,
                   std::uint64_t n, std::uint64_t m, std::uint64_t excl, std::uint64_t row_begin,
                   std::uint64_t row_end) {
    selfjoin_rows_tiled<normalize>(T, mu, inv_sigma, P, n, m, excl, row_begin, row_end,
                                   walk::column_tile);
}

template <bool normalize>
void selfjoin_rows(const double* T, const double* sq, double* P, std::uint64_t n, std::uint64_t m,
                   std::uint64_t excl, std::uint64_t row_begin, std::uint64_t row_end) {
    selfjoin_rows_tiled<normalize>(T, sq, P, n, m, excl, row_begin, row_end, walk::column_tile);
}

// The z-normalized forms are instantiated only with mu and inv_sigma and the raw forms only with
// sq, matching the static_asserts above.
template void selfjoin_rows<true>(const double*, const double*, const double*, double*,
                                  std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::uint64_t);
template void selfjoin_rows<false>(const double*, const double*, double*, std::uint64_t,
                                   std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template void selfjoin_rows_tiled<true>(const double*, const double*, const double*, double*,
                                        std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                        std::uint64_t, std::uint64_t);
template void selfjoin_rows_tiled<false>(const double*, const double*, double*, std::uint64_t,
                                         std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                         std::uint64_t);

}  // namespace stomp
