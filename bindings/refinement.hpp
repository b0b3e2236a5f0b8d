#pragma once

#include <nanobind/nanobind.h>

namespace bindings {

/// Adds Refinement (the self-join that refines) to the package engine's module.
void register_refinement(nanobind::module_& mod);

}  // namespace bindings
