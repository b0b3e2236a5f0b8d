#pragma once

// What the package engine's bindings share: the series they take, the window check that keeps a
// wrong call from reaching the engine, and results handed to NumPy without a copy.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "walk/geometry.hpp"

namespace bindings {

/// A series as the engine reads it: float64 values, contiguous, in memory.
using series = nanobind::ndarray<const double, nanobind::numpy, nanobind::shape<-1>,
                                 nanobind::c_contig, nanobind::device::cpu>;

/// Throws unless a series of n values holds a window of m values.
inline void check_window(std::uint64_t m, std::uint64_t n) {
    if (!walk::window_fits(m, n)) throw std::invalid_argument("window size out of range");
}

/// A vector handed to NumPy without a copy, as an array of the given shape: the array owns it
/// through a capsule.
template <class T>
nanobind::object to_numpy(std::vector<T>&& data, const std::vector<std::size_t>& shape) {
    auto* owned = new std::vector<T>(std::move(data));
    nanobind::capsule owner(owned,
                            [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nanobind::cast(
        nanobind::ndarray<nanobind::numpy, T>(owned->data(), shape.size(), shape.data(), owner));
}

/// The same as a one-dimensional array.
template <class T>
nanobind::object to_numpy(std::vector<T>&& data) {
    const std::size_t count = data.size();
    return to_numpy(std::move(data), {count});
}

}  // namespace bindings
