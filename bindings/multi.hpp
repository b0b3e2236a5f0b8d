#pragma once

#include <nanobind/nanobind.h>

namespace bindings {

/// Adds the multidimensional self-join to the package engine's module.
void register_multi(nanobind::module_& mod);

}  // namespace bindings
