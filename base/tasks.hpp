#pragma once

// Running the tasks of one computation on the threads of one OpenMP parallel region.
//
// An exception cannot leave a parallel region, so each task's failure is kept and the first
// one (by task number) is rethrown after the region. A computation whose caller asked it to
// stop (see interrupt.hpp) throws `interrupted` after the region.
//
// A process forked from one whose OpenMP runtime had started its threads inherits a runtime
// whose threads do not exist; entering a parallel region there hangs. Such a child runs its
// tasks one after the other on the calling thread, and counts one task per computation.
#include <omp.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "base/interrupt.hpp"

namespace base {

/// Tasks per computation: the OpenMP runtime's thread count, or 1 in a forked child.
int task_count() noexcept;

/// Whether parallel regions must be avoided (a child forked after the runtime started).
bool serial_only() noexcept;

/// Records that the runtime is about to start its threads, for the fork handler.
void note_parallel_use() noexcept;

/// How tasks are dealt to threads: contiguous blocks decided up front, or one at a time to
/// whichever thread is free (for tasks of unequal cost whose results do not depend on it).
enum class schedule { blocks, dynamic };

/// Keeps the first failure of each task.
class task_errors {
  public:
    explicit task_errors(std::uint64_t tasks) : errors_(tasks) {}

    template <class Work>
    void run(std::uint64_t g, Work&& work) noexcept {
        try {
            work();
        } catch (...) {
            errors_[g] = std::current_exception();
        }
    }

    /// Rethrows the failure of the lowest-numbered task that failed.
    void rethrow_first() const {
        for (const std::exception_ptr& e : errors_) {
            if (e) std::rethrow_exception(e);
        }
    }

  private:
    std::vector<std::exception_ptr> errors_;
};

/// The end of a parallel region for its calling thread: while other threads still work, it
/// keeps asking for a stop (no other thread may ask), so a stop is heard however the tasks fell
/// to the threads, even when the longest task runs elsewhere.
class region_end {
  public:
    /// Called by every thread of the region once it has no task left.
    void arrive(stop_flag* stop);

  private:
    std::mutex mutex_;
    std::condition_variable all_done_;
    int arrived_ = 0;  // threads of the region that have no task left
};

/// Runs work(g, slot) for every task g in [0, count), where slot is the number of the thread
/// that runs it (below task_count()). Failures are rethrown after the region, the lowest task
/// first; then, if `stop` was raised, interrupted is thrown.
template <class Work>
void run_tasks(std::uint64_t count, Work&& work, stop_flag* stop = nullptr,
               schedule how = schedule::blocks) {
    task_errors errors(count);
    const auto run_one = [&](std::uint64_t g, int slot) {
        if (stop != nullptr && stop->stopped()) return;
        errors.run(g, [&] { work(g, slot); });
    };
    if (serial_only() || count <= 1) {
        for (std::uint64_t g = 0; g < count; ++g) run_one(g, 0);
    } else {
        note_parallel_use();
        const auto n = static_cast<long long>(count);
        region_end end;
#pragma omp parallel default(none) shared(run_one, n, how, end, stop)
        {
            if (how == schedule::blocks) {
#pragma omp for schedule(static) nowait
                for (long long g = 0; g < n; ++g) {
                    run_one(static_cast<std::uint64_t>(g), omp_get_thread_num());
                }
            } else {
#pragma omp for schedule(dynamic, 1) nowait
                for (long long g = 0; g < n; ++g) {
                    run_one(static_cast<std::uint64_t>(g), omp_get_thread_num());
                }
            }
            end.arrive(stop);
        }
    }
    errors.rethrow_first();
    if (stop != nullptr) stop->throw_if_stopped();
}

/// Runs body(i) for every item i in [0, count), dealt to task_count() tasks in contiguous
/// blocks (the first count % tasks blocks one item longer), for items that do not depend on
/// how they were split. A task takes no further item once `stop` is raised; failures and stops
/// are reported as by run_tasks.
template <class Body>
void run_contiguous(std::uint64_t count, Body&& body, stop_flag* stop = nullptr) {
    const auto tasks = static_cast<std::uint64_t>(task_count());
    run_tasks(
        tasks,
        [&](std::uint64_t g, int) {
            const std::uint64_t q = count / tasks, r = count % tasks;
            const std::uint64_t first = g < r ? g * (q + 1) : g * q + r;
            const std::uint64_t end = first + (g < r ? q + 1 : q);
            for (std::uint64_t i = first; i < end; ++i) {
                if (stop != nullptr && stop->stop_requested()) return;
                body(i);
            }
        },
        stop);
}

}  // namespace base
