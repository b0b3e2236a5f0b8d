// Both engines' kernels built for avx2; this unit alone is compiled with its flags.
#include "robust/centred_kernel_bodies.hpp"
#include "robust/multi_kernel_bodies.hpp"
#include "stomp/row_kernel_bodies.hpp"
#include "walk/lanes_avx2.hpp"

const stomp::kernel_set stomp::avx2_kernels = stomp::kernel_set_of<walk::lanes::avx2>();
const robust::kernel_set robust::avx2_kernels = robust::kernel_set_of<walk::lanes::avx2>();
const robust::multi_kernel_set robust::avx2_multi_kernels =
    robust::multi_kernel_set_of<walk::lanes::avx2>();
