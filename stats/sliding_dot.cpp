// Sliding dot product of a query against every window of a series.
//
// FFT form: out[j] = (T * reverse(Q))[m-1+j], the linear convolution of the series with the
// reversed query, computed by real transforms of length 2n so that nothing wraps around.
// Plans are built per transform and never cached, so concurrent calls share nothing.
#define POCKETFFT_CACHE_SIZE 0
#define POCKETFFT_NO_MULTITHREADING
#include "stats/sliding_dot.hpp"

#include <pocketfft.hpp>
#include <pthread.h>

#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

/// One convolution: the padded inputs copied in when made, the transforms run by run().
class convolution {
  public:
    convolution(const double* T, const double* Q, std::uint64_t n, std::uint64_t m)
        : n_(n), series_(2 * n), query_(2 * n), series_spectrum_(n + 1), query_spectrum_(n + 1) {
        for (std::uint64_t i = 0; i < n; ++i) series_[i] = T[i];
        for (std::uint64_t i = 0; i < m; ++i) query_[i] = Q[m - 1 - i];
    }

    /// Leaves the convolution in the query buffer.
    void run() {
        const pocketfft::shape_t shape{static_cast<std::size_t>(2 * n_)};
        const pocketfft::stride_t real_stride{sizeof(double)};
        const pocketfft::stride_t complex_stride{sizeof(std::complex<double>)};
        pocketfft::r2c(shape, real_stride, complex_stride, 0, pocketfft::FORWARD, query_.data(),
                       query_spectrum_.data(), 1.0, 1);
        pocketfft::r2c(shape, real_stride, complex_stride, 0, pocketfft::FORWARD, series_.data(),
                       series_spectrum_.data(), 1.0, 1);
        for (std::uint64_t k = 0; k <= n_; ++k) {
            const double cr = series_spectrum_[k].real(), ci = series_spectrum_[k].imag();
            const double dr = query_spectrum_[k].real(), di = query_spectrum_[k].imag();
            query_spectrum_[k] = {std::fma(cr, dr, -(ci * di)), std::fma(ci, dr, cr * di)};
        }
        const double scale = 1.0 / static_cast<double>(2 * n_);
        pocketfft::c2r(shape, complex_stride, real_stride, 0, pocketfft::BACKWARD,
                       query_spectrum_.data(), query_.data(), scale, 1);
    }

    void copy_result(double* out, std::uint64_t m) const {
        const std::uint64_t l = n_ - m + 1;
        for (std::uint64_t j = 0; j < l; ++j) out[j] = query_[m - 1 + j];
    }

  private:
    std::uint64_t n_;
    std::vector<double> series_;
    std::vector<double> query_;  // the reversed query; later receives the inverse transform
    std::vector<std::complex<double>> series_spectrum_;
    std::vector<std::complex<double>> query_spectrum_;
};

// Below this length the transforms take well under the interval between two polls.
constexpr std::uint64_t polled_length = std::uint64_t{1} << 17;

/// Runs the transforms on a thread of their own while the calling thread polls `stop`. A
/// stopped call returns at once; the thread finishes on its own and frees what it holds, and
/// touches nothing of the caller's.
void run_polled(const std::shared_ptr<convolution>& work, base::stop_flag& stop) {
    struct state {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<state>();
    const auto transforms = [work, shared] {
        std::exception_ptr error;
        try {
            work->run();
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> guard(shared->lock);
        shared->error = error;
        shared->done = true;
        shared->finished.notify_one();
    };
    // A thread with a small stack (the transforms keep their data on the heap), so that what
    // the C library keeps of it after it ends stays small.
    auto* job = new std::function<void()>(transforms);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 20);
    pthread_t worker;
    const int failed = pthread_create(
        &worker, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(p));
            (*run)();
            return nullptr;
        },
        job);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        delete job;
        work->run();  // no thread to be had (no room for its stack): run here, unpolled
        return;
    }
    std::unique_lock<std::mutex> guard(shared->lock);
    while (!shared->done) {
        shared->finished.wait_for(guard, base::stop_flag::poll_interval);
        if (!shared->done && stop.stop_requested()) {
            guard.unlock();
            pthread_detach(worker);
            throw base::interrupted();
        }
    }
    guard.unlock();
    pthread_join(worker, nullptr);
    if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace

void sliding_dot_product_fft(const double* T, const double* Q, double* out, std::uint64_t n,
                             std::uint64_t m, base::stop_flag* stop) {
    auto work = std::make_shared<convolution>(T, Q, n, m);
    if (stop != nullptr && n >= polled_length) {
        run_polled(work, *stop);
    } else {
        work->run();
    }
    work->copy_result(out, m);
}

void sliding_dot_product_fft(const double* T, const double* Q, double* out, std::uint64_t n,
                             std::uint64_t m) {
    sliding_dot_product_fft(T, Q, out, n, m, nullptr);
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
