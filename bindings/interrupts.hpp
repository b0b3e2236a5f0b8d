#pragma once

// Long computations and Ctrl-C: while a computation runs without the interpreter lock, the
// calling thread takes the lock now and then to let Python run its signal handlers. When a
// handler raises (KeyboardInterrupt for Ctrl-C), the computation stops and the handler's
// exception is raised in place of a result. Python runs signal handlers on its main thread
// only, so a computation started on any other thread is not polled at all: taking the lock
// there would only slow it down.
#include <nanobind/nanobind.h>

#include <atomic>
#include <mutex>

#include "base/interrupt.hpp"

namespace bindings {

/// Whether the calling thread is the interpreter's main thread (it holds the lock). The
/// answer is looked up once, without a function-local static: a static's guard held across a
/// Python call that lets go of the lock could deadlock with another thread waiting on both.
inline bool on_main_thread() {
    static std::atomic<unsigned long> main_ident{0};
    unsigned long ident = main_ident.load(std::memory_order_relaxed);
    if (ident == 0) {
        ident = nanobind::cast<unsigned long>(
            nanobind::module_::import_("threading").attr("main_thread")().attr("ident"));
        main_ident.store(ident, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == ident;
}

/// Runs `compute` with the interpreter lock released, stopping it at a pending signal.
template <class Compute>
void run_interruptible(Compute&& compute) {
    const base::interrupt_poll poll = on_main_thread() ? +[]() noexcept {
        nanobind::gil_scoped_acquire locked;
        return PyErr_CheckSignals() != 0;
    } : nullptr;
    try {
        nanobind::gil_scoped_release unlocked;
        base::interrupt_scope scope(poll);
        compute();
    } catch (const base::interrupted&) {
        // The handler's exception is pending on this thread since the poll that saw it.
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nanobind::python_error();
    }
}

/// One call at a time on an object whose long calls run with run_interruptible.
class call_lock {
  public:
    /// The object to this call alone, for a call that holds the interpreter lock. The object is
    /// waited for without it: a call holding the object takes the interpreter lock now and then
    /// (to hear Ctrl-C).
    std::unique_lock<std::mutex> hold() {
        nanobind::gil_scoped_release unlocked;
        return std::unique_lock<std::mutex>(busy_);
    }

    /// The same for a call that has released the interpreter lock.
    std::unique_lock<std::mutex> hold_released() { return std::unique_lock<std::mutex>(busy_); }

  private:
    std::mutex busy_;
};

}  // namespace bindings
