#pragma once

// Long computations and Ctrl-C: while a computation runs without the interpreter lock, the
// calling thread takes the lock now and then to let Python run its signal handlers. When a
// handler raises (KeyboardInterrupt for Ctrl-C), the computation stops and the handler's
// exception is raised in place of a result.
#include <nanobind/nanobind.h>

#include "base/interrupt.hpp"

namespace bindings {

/// Runs `compute` with the interpreter lock released, stopping it at a pending signal.
template <class Compute>
void run_interruptible(Compute&& compute) {
    try {
        nanobind::gil_scoped_release unlocked;
        base::interrupt_scope poll(+[]() noexcept {
            nanobind::gil_scoped_acquire locked;
            return PyErr_CheckSignals() != 0;
        });
        compute();
    } catch (const base::interrupted&) {
        // The handler's exception is pending on this thread since the poll that saw it.
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nanobind::python_error();
    }
}

}  // namespace bindings
