// The row kernels built for avx2; this unit alone is compiled with its flags.
#include "stomp/kernel_bodies.hpp"
#include "stomp/lanes_avx2.hpp"

namespace stomp {

extern const kernel_set avx2_kernels = kernel_set_of<lanes::avx2>();

}  // namespace stomp
