#pragma once

// The instruction sets the kernels are built for. Each set of kernels lives in its own
// translation unit compiled with that set's flags; everything else is plain x86-64, so the
// module loads on any such processor and picks its kernels at run time.
namespace base {

enum class isa { scalar, avx2, avx512 };

/// Whether this processor (and its operating system) can run kernels of the given set.
bool isa_supported(isa set) noexcept;

/// The set the kernels use, chosen once per process: the best one the processor supports, or
/// the one named by the environment variable TAVIREL_ISA (scalar, avx2 or avx512) when it is
/// set and supported. An unknown or unsupported name is ignored.
isa active_isa() noexcept;

/// "scalar", "avx2" or "avx512".
const char* isa_name(isa set) noexcept;

}  // namespace base
