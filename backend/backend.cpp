#include "backend/backend.hpp"

#include <stdexcept>

#include "base/interrupt.hpp"
#include "stats/sliding_dot.hpp"
#include "stats/window_stats.hpp"
#include "stomp/abjoin.hpp"
#include "stomp/selfjoin.hpp"

namespace tavirel {

namespace {
// The whole state of the CPU backend. Callers serialize initialize and finalize.
bool backend_initialized = false;
}  // namespace

void initialize() {
    if (backend_initialized) {
        throw std::runtime_error("tavirel already initialized. Call finalize() first.");
    }
    backend_initialized = true;
}

void finalize() {
    if (!backend_initialized) throw std::runtime_error("tavirel not initialized.");
    backend_initialized = false;
}

int get_device_count() { return 1; }

void use_device(int device) {
    if (device != 0) throw std::runtime_error("CPU backend only supports device 0.");
}

int get_current_device() { return 0; }

void sliding_dot_product(const double* T, const double* Q, double* out, std::uint64_t n,
                         std::uint64_t m) {
    base::stop_flag stop;
    sliding_dot_product_fft(T, Q, out, n, m, &stop);
}

void compute_mean_std(const double* T, double* mu, double* sigma, std::uint64_t n,
                      std::uint64_t m) {
    ::compute_mean_std(T, mu, sigma, n, m);
}

// The engines stop early when the calling thread's interrupt poll asks them to (see
// base/interrupt.hpp); without one installed they always run to the end.
void selfjoin(const double* T, double* P, std::uint64_t n, std::uint64_t m, bool normalize) {
    base::stop_flag stop;
    normalize ? stomp::selfjoin<true>(T, P, n, m, &stop)
              : stomp::selfjoin<false>(T, P, n, m, &stop);
}

void abjoin(const double* T1, const double* T2, double* P, std::uint64_t n1, std::uint64_t n2,
            std::uint64_t m, bool normalize) {
    base::stop_flag stop;
    normalize ? stomp::abjoin<true>(T1, T2, P, n1, n2, m, &stop)
              : stomp::abjoin<false>(T1, T2, P, n1, n2, m, &stop);
}

}  // namespace tavirel
