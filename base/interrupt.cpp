#include "base/interrupt.hpp"

namespace base {

namespace {
thread_local interrupt_poll installed_poll = nullptr;
}  // namespace

interrupt_scope::interrupt_scope(interrupt_poll poll) noexcept : outer_(installed_poll) {
    installed_poll = poll;
}

interrupt_scope::~interrupt_scope() { installed_poll = outer_; }

stop_flag::stop_flag() noexcept
    : poll_(installed_poll),
      caller_(pthread_self()),
      last_poll_(std::chrono::steady_clock::now()) {}

bool stop_flag::stop_requested() noexcept {
    if (stop_.load(std::memory_order_relaxed)) return true;
    // Only the calling thread may ask: the poll function takes the interpreter lock, and the
    // answer (a pending signal) belongs to that thread's Python state.
    if (poll_ == nullptr || !pthread_equal(pthread_self(), caller_)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll_ < poll_interval) return false;
    last_poll_ = now;
    if (!poll_()) return false;
    stop_.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace base
