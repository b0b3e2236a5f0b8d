/*
 * Maps an instruction set to its kernel table: avx512 and avx2 get their own, while scalar and any
 * unlisted value get the scalar table.
 */
#include "stomp/kernels.hpp"

namespace stomp {

extern const kernel_set avx512_kernels, avx2_kernels, scalar_kernels;

const kernel_set& kernels_for(base::isa set) {
    switch (set) {
        case base::isa::avx512:
            return avx512_kernels;
        case base::isa::avx2:
            return avx2_kernels;
        case base::isa::scalar:
            break;
    }
    return scalar_kernels;
}

}  // namespace stomp
