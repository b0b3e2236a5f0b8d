// The _tavirel module: docstring, the lifecycle functions, the array functions and the
// _cleanup capsule whose destruction finalizes the backend when the module goes away.
#include <nanobind/nanobind.h>

#include "backend/backend.hpp"
#include "bindings/arrays.hpp"
#include "bindings/module_state.hpp"

namespace nb = nanobind;
using bindings::require_initialized;

namespace {

// Any non-null static address serves as the capsule's pointer; it is never dereferenced.
const char cleanup_token = 0;

// Finalizes the backend if the module is torn down while initialized. Raises nothing.
void module_cleanup(void*) noexcept {
    if (bindings::initialized) {
        try {
            tavirel::finalize();
        } catch (...) {
            // The flags agree, so finalize cannot fail here; nothing may escape a destructor.
        }
        bindings::initialized = false;
    }
}

void initialize() {
    if (bindings::initialized) {
        throw std::runtime_error("tavirel already initialized. Call finalize() first.");
    }
    tavirel::initialize();
    bindings::initialized = true;
}

void finalize() {
    if (!bindings::initialized) throw std::runtime_error("tavirel not initialized.");
    tavirel::finalize();
    bindings::initialized = false;
}

int get_device_count() {
    require_initialized();
    return tavirel::get_device_count();
}

void use_device(int device) {
    require_initialized();
    tavirel::use_device(device);
}

int get_current_device() {
    require_initialized();
    return tavirel::get_current_device();
}

}  // namespace

NB_MODULE(_tavirel, m) {
    m.doc() = "Quickly compute matrix profiles";

    m.def("initialize", &initialize, R"(
        Initialize the tavirel backend.

        Initializes all available devices and selects device 0.
    )");
    m.def("finalize", &finalize, R"(
        Finalize the tavirel backend.
    )");
    m.def("get_device_count", &get_device_count, R"(
        Get the number of available devices.

        Returns:
          Number of available devices (VE: number of VE devices, CPU: always 1)
    )");
    m.def("use_device", &use_device, nb::arg("device"), R"(
        Switch to the specified device.

        The device is selected per thread. Threads that have not called use_device() use device 0.

        Args:
          device: Device ID to use
    )");
    m.def("get_current_device", &get_current_device, R"(
        Get the device ID selected for the calling thread.

        Returns:
          Currently selected device ID
    )");

    bindings::register_array_functions(m);

    m.attr("_cleanup") = nb::capsule(&cleanup_token, module_cleanup);
}
