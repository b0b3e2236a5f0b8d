#include "base/tasks.hpp"

#include <pthread.h>

#include <atomic>

namespace base {

namespace {

std::atomic<bool> runtime_started{false};
std::atomic<bool> forked_after_start{false};

void on_fork_child() noexcept {
    if (runtime_started.load(std::memory_order_relaxed)) {
        forked_after_start.store(true, std::memory_order_relaxed);
    }
}

// Registered when the module loads, before any computation can run.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

}  // namespace

bool serial_only() noexcept { return forked_after_start.load(std::memory_order_relaxed); }

int task_count() noexcept { return serial_only() ? 1 : omp_get_max_threads(); }

void note_parallel_use() noexcept {
    (void)fork_handler_registered;
    runtime_started.store(true, std::memory_order_relaxed);
}

}  // namespace base
