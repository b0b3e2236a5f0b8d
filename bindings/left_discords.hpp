#pragma once

#include <nanobind/nanobind.h>

namespace bindings {

/// Adds LeftDiscordSearch and LeftWatch to the package engine's module.
void register_left_discords(nanobind::module_& mod);

}  // namespace bindings
