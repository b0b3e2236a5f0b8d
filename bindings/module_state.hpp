#pragma once

#include <stdexcept>

namespace bindings {

/// Whether initialize() has succeeded and no finalize() followed. Read and written only
/// with the interpreter lock held.
inline bool initialized = false;

/// Throws the not-initialized error unless initialize() has been called.
inline void require_initialized() {
    if (!initialized) {
        throw std::runtime_error("tavirel not initialized. Call initialize() first.");
    }
}

}  // namespace bindings
