#pragma once

// The instruction sets the kernels are built for. Each set of kernels lives in its own
// translation unit compiled with that set's flags; everything else is plain x86-64, so the
// module loads on any such processor and picks its kernels at run time.
namespace walk {

enum class isa { scalar, avx2, avx512 };

/// Whether this processor (and its operating system) can run kernels of the given set.
bool isa_supported(isa set) noexcept;

/// The set the kernels use, chosen once per process: the best one the processor supports, or
/// the one named by the environment variable TAVIREL_ISA (scalar, avx2 or avx512) when it is
/// set and supported. An unknown or unsupported name is ignored.
isa active_isa() noexcept;

/// "scalar", "avx2" or "avx512".
const char* isa_name(isa set) noexcept;

/// Of three things built one per instruction set (an engine's kernels), the one this process
/// uses. `static`, like everything the kernel units include, so no copy compiled with a
/// kernel's instruction set can stand in for the one of another unit.
template <class T>
static inline const T& for_active_isa(const T& scalar, const T& avx2, const T& avx512) noexcept {
    switch (active_isa()) {
        case isa::avx512:
            return avx512;
        case isa::avx2:
            return avx2;
        case isa::scalar:
            break;
    }
    return scalar;
}

}  // namespace walk
