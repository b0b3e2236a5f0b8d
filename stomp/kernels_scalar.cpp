// The row kernels built for scalar; this unit alone is compiled with its flags.
#include "stomp/kernel_bodies.hpp"
#include "stomp/lanes_scalar.hpp"

namespace stomp {

extern const kernel_set scalar_kernels = kernel_set_of<lanes::scalar>();

}  // namespace stomp
