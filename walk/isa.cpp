/*
 * Picks the instruction set the kernels run with, once per process. active_isa caches what choose
 * returns, so the environment is read and the processor queried only on the first call. choose
 * takes the set named by TAVIREL_ISA when it matches a name from isa_name and is supported;
 * otherwise best_supported tries the widest set first.
 */
#include "walk/isa.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace walk {

namespace {

isa best_supported() noexcept {
    if (isa_supported(isa::avx512)) return isa::avx512;
    if (isa_supported(isa::avx2)) return isa::avx2;
    return isa::scalar;
}

isa choose() noexcept {
    const char* wanted = std::getenv("TAVIREL_ISA");
    if (wanted != nullptr) {
        for (isa set : {isa::scalar, isa::avx2, isa::avx512}) {
            // A name that matches but is unsupported falls through to the best supported set.
            if (std::strcmp(wanted, isa_name(set)) == 0 && isa_supported(set)) return set;
        }
    }
    return best_supported();
}

}  // namespace

bool isa_supported(isa set) noexcept {
    // The compiler's checks also ask the operating system whether it saves the wider
    // registers, so a processor feature the kernel leaves disabled counts as missing.
    __builtin_cpu_init();
    switch (set) {
        case isa::scalar:
            return true;
        case isa::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case isa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("fma");
    }
    // Reached only for a value outside the enum's three.
    return false;
}

isa active_isa() noexcept {
    // The function-local static is initialised once, even with concurrent first calls.
    static const isa chosen = choose();
    return chosen;
}

const char* isa_name(isa set) noexcept {
    switch (set) {
        case isa::scalar:
            return "scalar";
        case isa::avx2:
            return "avx2";
        case isa::avx512:
            return "avx512";
    }
    return "scalar";
}

}  // namespace walk
