#pragma once

#include <nanobind/nanobind.h>

namespace bindings {

/// Registers sliding_dot_product, compute_mean_std, selfjoin, selfjoin_batch and abjoin.
void register_array_functions(nanobind::module_& m);

}  // namespace bindings
