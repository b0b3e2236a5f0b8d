// The profile engine's kernels built for avx512; this unit alone is compiled with its flags.
#include "robust/kernel_bodies.hpp"
#include "stomp/lanes_avx512.hpp"

namespace robust {

extern const kernel_set avx512_kernels = kernel_set_of<stomp::lanes::avx512>();

}  // namespace robust
