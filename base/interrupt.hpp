#pragma once

// Long computations stop early when their caller asks. The Python bindings install, for the
// duration of a call, a poll function on the calling thread; a computation started on that
// thread asks it now and then whether to stop (in Python: whether Ctrl-C arrived). The tasks
// of the computation look at a shared flag between units of work, so they all wind down within
// one unit, and the computation then throws `interrupted` instead of producing a result.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace base {

/// Returns true when the computation running on this thread should stop.
using interrupt_poll = bool (*)() noexcept;

/// While alive, computations started on this thread ask `poll` whether to stop.
class interrupt_scope {
  public:
    explicit interrupt_scope(interrupt_poll poll) noexcept;
    ~interrupt_scope();
    interrupt_scope(const interrupt_scope&) = delete;
    interrupt_scope& operator=(const interrupt_scope&) = delete;

  private:
    interrupt_poll outer_;
};

/// Thrown by a computation that stopped because its caller asked it to.
class interrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "computation interrupted"; }
};

/// The stop state of one computation, shared by all of its tasks.
class stop_flag {
  public:
    /// Takes the poll function of the calling thread, if any.
    stop_flag() noexcept;

    /// Whether the computation should stop. Cheap enough to call after every few thousand
    /// window pairs: on the calling thread it asks the poll function at most every
    /// `poll_interval`, elsewhere it only reads the flag.
    bool stop_requested() noexcept;

    /// Whether some task has seen a stop request.
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

    /// Throws interrupted if the computation was stopped.
    void throw_if_stopped() const {
        if (stopped()) throw interrupted();
    }

    static constexpr std::chrono::milliseconds poll_interval{20};

    /// Arithmetic between two looks at the flag in a loop whose steps can be long or short
    /// (a window of any size, a row of any length): about a millisecond of fused operations,
    /// so a look costs nothing beside it and a stop is still seen soon.
    static constexpr std::uint64_t poll_work = std::uint64_t{1} << 20;

  private:
    std::atomic<bool> stop_{false};
    interrupt_poll poll_;
    pthread_t caller_;
    std::chrono::steady_clock::time_point last_poll_;
};

}  // namespace base
