// Both engines' kernels built for scalar; this unit alone is compiled with its flags.
#include "robust/centred_kernel_bodies.hpp"
#include "robust/multi_kernel_bodies.hpp"
#include "stomp/row_kernel_bodies.hpp"
#include "walk/lanes_scalar.hpp"

const stomp::kernel_set stomp::scalar_kernels = stomp::kernel_set_of<walk::lanes::scalar>();
const robust::kernel_set robust::scalar_kernels = robust::kernel_set_of<walk::lanes::scalar>();
const robust::multi_kernel_set robust::scalar_multi_kernels =
    robust::multi_kernel_set_of<walk::lanes::scalar>();
