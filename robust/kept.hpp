#pragma once

// One side of a profile as the kernels keep it, and how two such sides merge.
#include <cstdint>
#include <vector>

#include "walk/keep.hpp"

namespace robust {

/// `count` kept entries (value and, unless null, index) offered other entries in order: each
/// takes the other's where it is strictly better, or as good from a lower index.
inline void merge_kept(double* value, double* index, const double* other_value,
                       const double* other_index, std::uint64_t count, bool normalize) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (index != nullptr
                ? walk::replaces(other_value[i], other_index[i], value[i], index[i], normalize)
                : walk::better(other_value[i], value[i], normalize)) {
            value[i] = other_value[i];
            if (index != nullptr) index[i] = other_index[i];
        }
    }
}

/// One side of a profile as the kernels keep it: the best value per window (scaled
/// correlation or squared distance) and, when indexed, where it came from (as a double, -1
/// for none).
struct kept {
    std::vector<double> value, index;

    kept() = default;
    kept(std::uint64_t l, bool normalize, bool indexed)
        : value(l, walk::initial_value(normalize)), index(indexed ? l : 0, -1.0) {}

    bool indexed() const { return !index.empty(); }

    /// Takes other's entry where it is strictly better, or as good from a lower index.
    void merge(const kept& other, bool normalize) { merge_at(0, other, normalize); }

    /// The same for other's entries, which stand for entries offset .. offset + its size here.
    void merge_at(std::uint64_t offset, const kept& other, bool normalize) {
        merge_kept(value.data() + offset, indexed() ? index.data() + offset : nullptr,
                   other.value.data(), other.index.data(), other.value.size(), normalize);
    }
};

}  // namespace robust
