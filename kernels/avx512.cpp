// Both engines' kernels built for avx512; this unit alone is compiled with its flags.
#include "robust/centred_kernel_bodies.hpp"
#include "robust/multi_kernel_bodies.hpp"
#include "stomp/row_kernel_bodies.hpp"
#include "walk/lanes_avx512.hpp"

const stomp::kernel_set stomp::avx512_kernels = stomp::kernel_set_of<walk::lanes::avx512>();
const robust::kernel_set robust::avx512_kernels = robust::kernel_set_of<walk::lanes::avx512>();
const robust::multi_kernel_set robust::avx512_multi_kernels =
    robust::multi_kernel_set_of<walk::lanes::avx512>();
