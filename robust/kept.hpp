#pragma once

// One side of a profile as the kernels keep it, and how two such sides merge.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "robust/kernels.hpp"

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

/// The k best entries of two lists of k (values and indices, best first, -1 for none) into
/// `value` and `index`: the better value first, then the lower index.
inline void merge_lists(const double* av, const double* ai, const double* bv, const double* bi,
                        std::uint64_t k, bool normalize, double* value, double* index) {
    std::uint64_t p = 0, q = 0;
    for (std::uint64_t r = 0; r < k; ++r) {
        const bool take_b = better(bv[q], av[p], normalize) ||
                            (bv[q] == av[p] && bi[q] >= 0 && (ai[p] < 0 || bi[q] < ai[p]));
        if (take_b) {
            value[r] = bv[q];
            index[r] = bi[q++];
        } else {
            value[r] = av[p];
            index[r] = ai[p++];
        }
    }
}

/// One side of a k-nearest-neighbour profile as the kernels keep it: per window a list of the
/// k best values, best first, with where they came from (as doubles, -1 for none). An entry
/// holds the k best pairs by (value, then lower index): a list takes a value only when it beats
/// the k-th strictly, after the values as good, and the pairs arrive in increasing index.
struct kept_lists {
    std::uint64_t k = 1;
    std::vector<double> value, index;  // window i's list at i * k
    std::vector<double> kth;           // kth[i] = value[i * k + k - 1], read by the fast test

    kept_lists() = default;
    kept_lists(std::uint64_t l, std::uint64_t k, bool normalize)
        : k(k), value(l * k, initial(normalize)), index(l * k, -1.0), kth(l, initial(normalize)) {}

    std::uint64_t size() const { return kth.size(); }

    /// Takes the best k of other's list and this one for every entry (see merge_lists).
    /// Other's entries stand for entries offset .. offset + its size here.
    void merge_at(std::uint64_t offset, const kept_lists& other, bool normalize) {
        std::vector<double> v(k), ix(k);
        for (std::uint64_t i = 0; i < other.size(); ++i) {
            const std::uint64_t at = (offset + i) * k;
            merge_lists(&value[at], &index[at], &other.value[i * k], &other.index[i * k], k,
                        normalize, v.data(), ix.data());
            std::copy(v.begin(), v.end(), value.begin() + at);
            std::copy(ix.begin(), ix.end(), index.begin() + at);
            kth[offset + i] = v[k - 1];
        }
    }
    void merge(const kept_lists& other, bool normalize) { merge_at(0, other, normalize); }

    /// The best entry of every list: what a profile of the nearest neighbour alone keeps.
    kept heads() const {
        kept h;
        h.value.resize(size());
        h.index.resize(size());
        for (std::uint64_t i = 0; i < size(); ++i) {
            h.value[i] = value[i * k];
            h.index[i] = index[i * k];
        }
        return h;
    }
};

/// Where a walk keeps k-nearest-neighbour lists: columns always, rows when the row side's
/// lists are given (their `value` non-null).
inline list_targets targets_of(kept_lists& cols, kept_lists* rows) {
    list_targets t{cols.k, cols.value.data(), cols.index.data(), cols.kth.data(), nullptr, nullptr,
                   nullptr};
    if (rows != nullptr) {
        t.row_value = rows->value.data();
        t.row_index = rows->index.data();
        t.row_kth = rows->kth.data();
    }
    return t;
}

}  // namespace robust
