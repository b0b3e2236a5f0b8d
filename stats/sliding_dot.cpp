// Sliding dot product of a query against every window of a series.
//
// FFT form: out[j] = (T * reverse(Q))[m-1+j], the linear convolution of the series with the
// reversed query, computed by real transforms of length 2n so that nothing wraps around.
// Plans are built per transform and never cached, so concurrent calls share nothing.
#define POCKETFFT_CACHE_SIZE 0
#define POCKETFFT_NO_MULTITHREADING
#include "stats/sliding_dot.hpp"

#include <pocketfft.hpp>

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

void sliding_dot_product_fft(const double* T, const double* Q, double* out, std::uint64_t n,
                             std::uint64_t m) {
    const std::uint64_t len = 2 * n;
    std::vector<double> series(len);
    std::vector<double> query(len);  // reversed query; later receives the inverse transform
    std::vector<std::complex<double>> series_spectrum(n + 1);
    std::vector<std::complex<double>> query_spectrum(n + 1);

    for (std::uint64_t i = 0; i < n; ++i) series[i] = T[i];
    for (std::uint64_t i = 0; i < m; ++i) query[i] = Q[m - 1 - i];

    const pocketfft::shape_t shape{static_cast<std::size_t>(len)};
    const pocketfft::stride_t real_stride{sizeof(double)};
    const pocketfft::stride_t complex_stride{sizeof(std::complex<double>)};
    pocketfft::r2c(shape, real_stride, complex_stride, 0, pocketfft::FORWARD, query.data(),
                   query_spectrum.data(), 1.0, 1);
    pocketfft::r2c(shape, real_stride, complex_stride, 0, pocketfft::FORWARD, series.data(),
                   series_spectrum.data(), 1.0, 1);

    for (std::uint64_t k = 0; k <= n; ++k) {
        const double cr = series_spectrum[k].real(), ci = series_spectrum[k].imag();
        const double dr = query_spectrum[k].real(), di = query_spectrum[k].imag();
        query_spectrum[k] = {std::fma(cr, dr, -(ci * di)), std::fma(ci, dr, cr * di)};
    }

    const double scale = 1.0 / static_cast<double>(len);
    pocketfft::c2r(shape, complex_stride, real_stride, 0, pocketfft::BACKWARD,
                   query_spectrum.data(), query.data(), scale, 1);

    const std::uint64_t l = n - m + 1;
    for (std::uint64_t j = 0; j < l; ++j) out[j] = query[m - 1 + j];
}

void sliding_dot_product_naive(const double* T, const double* Q, double* out, std::uint64_t n,
                               std::uint64_t m) {
    const std::uint64_t l = n - m + 1;
    if (l == 0) return;
    for (std::uint64_t j = 0; j < l; ++j) out[j] = 0.0;
    // Every output is its own accumulator, so the inner loop may run at any width.
    for (std::uint64_t k = 0; k < m; ++k) {
        const double q = Q[k];
        const double* t = T + k;
        for (std::uint64_t j = 0; j < l; ++j) out[j] = std::fma(t[j], q, out[j]);
    }
}
