#pragma once

// One side of a profile as the kernels keep it, and how two such sides merge.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "robust/centred_kernels.hpp"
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
/// for none). Without indices, it may keep each window's best pair near zero instead
/// (`near_value` and `near_index`, see fold_targets).
struct kept {
    std::vector<double> value, index;
    std::vector<double> near_value, near_index;

    kept() = default;
    kept(std::uint64_t l, bool normalize, bool indexed, bool near = false)
        : value(l, walk::initial_value(normalize)),
          index(indexed ? l : 0, -1.0),
          near_value(near ? l : 0, walk::initial_value(normalize)),
          near_index(near ? l : 0, -1.0) {}

    bool indexed() const { return !index.empty(); }
    bool keeps_near() const { return !near_index.empty(); }

    /// Takes other's entry where it is strictly better, or as good from a lower index.
    void merge(const kept& other, bool normalize) { merge_at(0, other, normalize); }

    /// The same for other's entries, which stand for entries offset .. offset + its size here.
    void merge_at(std::uint64_t offset, const kept& other, bool normalize) {
        merge_kept(value.data() + offset, indexed() ? index.data() + offset : nullptr,
                   other.value.data(), other.index.data(), other.value.size(), normalize);
        if (keeps_near()) {
            merge_kept(near_value.data() + offset, near_index.data() + offset,
                       other.near_value.data(), other.near_index.data(), other.near_value.size(),
                       normalize);
        }
    }

    /// Window i's partner when its value is near zero and its pair was recorded, else -1.
    double near_partner(std::uint64_t i) const {
        return keeps_near() && near_value[i] == value[i] ? near_index[i] : -1.0;
    }

    /// The records of pairs near zero as `index` (near_partner of every entry): how a part of a
    /// join without indices hands them on, to be merged like indices (the lowest index among
    /// equal values stays) and given back to the finish by with_near_partners.
    void near_partners_as_index() {
        index.resize(value.size());
        for (std::uint64_t i = 0; i < value.size(); ++i) index[i] = near_partner(i);
        near_value.clear();
        near_index.clear();
    }

    /// The reverse for merged entries: `partners` (near_partner of each entry) become the records.
    void with_near_partners(std::vector<double> partners) {
        near_value = value;
        near_index = std::move(partners);
    }
};

// `ahead`, `insert_sorted`, `worst_value`, `select_rank` and `keep_best` are `static`: the kernel
// units, each compiled for its own instruction set, use them, and a shared inline copy could be one
// compiled with another unit's set.

/// Whether entry a comes before entry b in a neighbour list: the keep rule's order.
static inline bool ahead(const list_entry& a, const list_entry& b, bool normalize) {
    return walk::replaces(a.value, a.index, b.value, b.index, normalize);
}

/// Puts entry e into a list of k places sorted best first by `ahead`, `count` of them used:
/// behind every entry ahead of it; when the list is full its last entry, which e must beat,
/// drops out. Returns the list's k-th value once it is full, `kth` until then.
template <bool normalize>
static double insert_sorted(list_entry* list, std::uint64_t& count, std::uint64_t k, double kth,
                            list_entry e) {
    std::uint64_t p = count < k ? count++ : k - 1;
    for (; p > 0 && ahead(e, list[p - 1], normalize); --p) list[p] = list[p - 1];
    list[p] = e;
    return count == k ? list[k - 1].value : kth;
}

/// The worst value of `count` entries.
template <bool normalize>
static double worst_value(const list_entry* list, std::uint64_t count) {
    double v = list[0].value;
    for (std::uint64_t p = 1; p < count; ++p) {
        if (walk::better(v, list[p].value, normalize)) v = list[p].value;
    }
    return v;
}

/// Moves the entry of rank r by value alone (best first) to list[r], entries at least as good
/// before it and entries at most as good after it. A quickselect whose partition moves every
/// entry without branching on its value: a list's values come in an order no branch predictor
/// can learn, and a mispredicted branch per entry would cost more than the moves.
template <bool normalize>
static void select_rank(list_entry* list, std::uint64_t count, std::uint64_t r) {
    const auto by_value = [](const list_entry& a, const list_entry& b) {
        return walk::better(a.value, b.value, normalize);
    };
    std::uint64_t lo = 0, hi = count;  // list[r] lies in [lo, hi); what is before lo is better
    while (hi - lo > 16) {
        const double a = list[lo].value, b = list[lo + (hi - lo) / 2].value, c = list[hi - 1].value;
        const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        std::uint64_t s = lo;  // the entries better than the pivot go to [lo, s)
        for (std::uint64_t i = lo; i < hi; ++i) {
            const list_entry e = list[i];
            const bool front = walk::better(e.value, pivot, normalize);
            list[i] = list[s];
            list[s] = e;
            s += front;
        }
        if (r < s) {
            hi = s;
        } else if (s > lo) {
            lo = s;
        } else {
            // Nothing beat the pivot, which is a value of the range: an entry holding it is the
            // range's best and takes rank lo.
            std::uint64_t i = lo;
            while (list[i].value != pivot) ++i;
            std::swap(list[lo], list[i]);
            if (r == lo) return;
            ++lo;
        }
    }
    std::sort(list + lo, list + hi, by_value);
}

/// The k best of a list's `count` entries by `ahead`, at the front of the list in any order;
/// returns the k-th value. Which entries stay depends only on the entries: the order is total,
/// as a list holds each index once.
template <bool normalize>
static double keep_best(list_entry* list, std::uint64_t count, std::uint64_t k) {
    // Selected by value alone, the cheaper comparison; then the entries as good as the k-th,
    // which may stand on either side of it, are ordered by index so that the lower ones stay.
    select_rank<normalize>(list, count, k - 1);
    const double v = list[k - 1].value;
    const auto tie = [v](const list_entry& e) { return e.value == v; };
    list_entry* const rest = std::partition(list + k, list + count, tie);
    if (rest != list + k) {  // ties beyond the k-th: gather them behind the ties before it
        list_entry* const first =
            std::partition(list, list + k, [v](const list_entry& e) { return e.value != v; });
        std::sort(first, rest,
                  [](const list_entry& a, const list_entry& b) { return a.index < b.index; });
    }
    return v;
}

/// The k best of n entries (all of them when n <= k) into value[0 .. k) and index[0 .. k),
/// the best first and the others in no order; the initial value and -1 past the last one.
/// `entries` is reordered.
inline void take_best(list_entry* entries, std::uint64_t n, std::uint64_t k, bool normalize,
                      double* value, double* index) {
    if (n > k) normalize ? keep_best<true>(entries, n, k) : keep_best<false>(entries, n, k);
    const std::uint64_t kept = n < k ? n : k;
    if (kept > 1) {
        std::iter_swap(entries,
                       std::min_element(entries, entries + kept,
                                        [normalize](const list_entry& a, const list_entry& b) {
                                            return ahead(a, b, normalize);
                                        }));
    }
    for (std::uint64_t p = 0; p < k; ++p) {
        value[p] = p < kept ? entries[p].value : walk::initial_value(normalize);
        index[p] = p < kept ? entries[p].index : -1.0;
    }
}

/// The k best of two lists of k entries, a and b (values and indices), into value and index as
/// take_best leaves them; `both` has room for 2k entries. value and index may be a's own.
inline void best_of_both(const double* a_value, const double* a_index, const double* b_value,
                         const double* b_index, std::uint64_t k, bool normalize, list_entry* both,
                         double* value, double* index) {
    for (std::uint64_t p = 0; p < k; ++p) {
        both[p] = {a_value[p], a_index[p]};
        both[k + p] = {b_value[p], b_index[p]};
    }
    // Entries that hold nothing are the worst: they never push a pair out.
    take_best(both, 2 * k, k, normalize, value, index);
}

/// `count` lists of k entries (list i at i k, the best first) offered other lists of k in
/// order: each keeps the k best of both, the best first.
inline void merge_kept_lists(double* value, double* index, const double* other_value,
                             const double* other_index, std::uint64_t count, std::uint64_t k,
                             bool normalize) {
    std::vector<list_entry> both(2 * k);
    for (std::uint64_t i = 0; i < count; ++i) {
        best_of_both(value + i * k, index + i * k, other_value + i * k, other_index + i * k, k,
                     normalize, both.data(), value + i * k, index + i * k);
    }
}

/// One side of a k-nearest-neighbour profile, settled: per window the k best pairs (the better
/// value, then the lower index), the best first and the others in no order, as values and
/// where they came from (as doubles; the initial value and -1 for none).
struct kept_lists {
    std::uint64_t k = 1;
    std::vector<double> value, index;  // window i's list at i * k

    kept_lists() = default;
    kept_lists(std::uint64_t l, std::uint64_t k, bool normalize)
        : k(k), value(l * k, walk::initial_value(normalize)), index(l * k, -1.0) {}

    std::uint64_t size() const { return k == 0 ? 0 : value.size() / k; }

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

/// The lists a walk gathers into (see list_targets): room for list_room(k) entries per window.
struct list_buffers {
    std::uint64_t k = 1, room = 0;
    // Window i's entries at i * room; left uninitialized, as only the first count[i] are read,
    // so pages no list reaches are never touched.
    std::unique_ptr<list_entry[]> entries;
    std::vector<std::uint64_t> count;
    std::vector<double> kth;

    list_buffers() = default;
    list_buffers(std::uint64_t l, std::uint64_t k, bool normalize)
        : k(k),
          room(list_room(k)),
          entries(new list_entry[l * room]),
          count(l, 0),
          kth(l, walk::initial_value(normalize)) {}

    std::uint64_t size() const { return count.size(); }

    /// Window i's entries.
    const list_entry* list(std::uint64_t i) const { return &entries[i * room]; }
    list_entry* list(std::uint64_t i) { return &entries[i * room]; }

    /// The lists settled one after the other (see kept_lists), for a caller that runs on one
    /// thread; the entries are reordered.
    kept_lists settled(bool normalize) {
        kept_lists out(size(), k, normalize);
        for (std::uint64_t i = 0; i < size(); ++i) {
            take_best(list(i), count[i], k, normalize, &out.value[i * k], &out.index[i * k]);
        }
        return out;
    }
};

/// Where a walk gathers k-nearest-neighbour lists: columns always, rows when `rows` is given.
inline list_targets targets_of(list_buffers& cols, list_buffers* rows) {
    list_targets t{
        cols.k,  cols.room, cols.entries.get(), cols.count.data(), cols.kth.data(), nullptr,
        nullptr, nullptr};
    if (rows != nullptr) {
        t.row_list = rows->entries.get();
        t.row_count = rows->count.data();
        t.row_kth = rows->kth.data();
    }
    return t;
}

}  // namespace robust
