// The profile engine's kernels built for scalar; this unit alone is compiled with its flags.
#include "robust/kernel_bodies.hpp"
#include "stomp/lanes_scalar.hpp"

namespace robust {

extern const kernel_set scalar_kernels = kernel_set_of<stomp::lanes::scalar>();

}  // namespace robust
