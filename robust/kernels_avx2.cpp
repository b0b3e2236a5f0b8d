// The profile engine's kernels built for avx2; this unit alone is compiled with its flags.
#include "robust/kernel_bodies.hpp"
#include "stomp/lanes_avx2.hpp"

namespace robust {

extern const kernel_set avx2_kernels = kernel_set_of<stomp::lanes::avx2>();

}  // namespace robust
