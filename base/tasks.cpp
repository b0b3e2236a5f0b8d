/*
 * Decides whether this process may enter parallel regions, and lets the calling thread keep
 * polling for a stop at the end of a region. note_parallel_use marks the runtime as started before
 * each region. The fork handler turns that mark into the child's forked flag, which serial_only
 * reads, so task_count drops to 1 in such a child.
 */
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

void region_end::arrive(stop_flag* stop) {
    const int team = omp_get_num_threads();
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ == team) {
        all_done_.notify_one();
        return;
    }
    // Thread 0 of an OpenMP team is the thread that entered the region, the only one the stop flag
    // polls from, so every other thread returns here.
    if (stop == nullptr || omp_get_thread_num() != 0) return;
    while (arrived_ < team) {
        if (all_done_.wait_for(lock, stop_flag::poll_interval, [&] { return arrived_ == team; })) {
            break;
        }
        lock.unlock();
        stop->stop_requested();
        lock.lock();
    }
}

void note_parallel_use() noexcept {
    (void)fork_handler_registered;
    runtime_started.store(true, std::memory_order_relaxed);
}

}  // namespace base
