#pragma once

// One side of a profile as the kernels keep it, and how two such sides merge.
#include <cstdint>
#include <limits>
#include <vector>

namespace robust {

/// What an entry holds before anything was kept: the lowest correlation (z-normalized, kept
/// by maximum) or the largest squared distance (raw, kept by minimum).
inline double initial(bool normalize) {
    return normalize ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
}

inline bool better(double a, double b, bool normalize) { return normalize ? a > b : a < b; }

/// One side of a profile as the kernels keep it: the best value per window (scaled
/// correlation or squared distance) and, when indexed, where it came from (as a double, -1
/// for none).
struct kept {
    std::vector<double> value, index;

    kept() = default;
    kept(std::uint64_t l, bool normalize, bool indexed)
        : value(l, initial(normalize)), index(indexed ? l : 0, -1.0) {}

    bool indexed() const { return !index.empty(); }

    /// Takes other's entry where it is strictly better, or as good from a lower index.
    void merge(const kept& other, bool normalize) { merge_at(0, other, normalize); }

    /// The same for other's entries, which stand for entries offset .. offset + its size here.
    void merge_at(std::uint64_t offset, const kept& other, bool normalize) {
        for (std::uint64_t i = 0; i < other.value.size(); ++i) {
            const double v = other.value[i];
            double& here = value[offset + i];
            if (better(v, here, normalize) ||
                (indexed() && v == here && other.index[i] < index[offset + i])) {
                here = v;
                if (indexed()) index[offset + i] = other.index[i];
            }
        }
    }
};

}  // namespace robust
