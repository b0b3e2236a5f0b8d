// The row kernels built for avx512; this unit alone is compiled with its flags.
#include "stomp/kernel_bodies.hpp"
#include "stomp/lanes_avx512.hpp"

namespace stomp {

extern const kernel_set avx512_kernels = kernel_set_of<lanes::avx512>();

}  // namespace stomp
