#include "robust/polish.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "robust/centred_kernels.hpp"
#include "robust/walks.hpp"

namespace robust {

namespace {

std::uint64_t bits_of(double v) {
    if (v == 0.0) v = 0.0;  // -0 and +0 are the same value
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

bool same_values(const double* a, const double* b, std::uint64_t m) {
    for (std::uint64_t p = 0; p < m; ++p) {
        if (a[p] != b[p]) return false;
    }
    return true;
}

/// The p-th z-normalized value of window i of s, as direct_distance forms it (without the
/// sqrt(m) it takes out of the sum).
double z_value(const series_terms& s, std::uint64_t i, std::uint64_t p) {
    return ((s.x[i + p] - s.mu_hi[i]) - s.mu_lo[i]) * s.scale[i];
}

}  // namespace

// A polynomial hash of the values' bit patterns (mod 2^64): sum of bits(x[p]) base^(m-1-p).
constexpr std::uint64_t hash_base = 0x9e3779b97f4a7c15ULL;

std::uint64_t window_hash(const double* x, std::uint64_t m) {
    std::uint64_t h = 0;
    for (std::uint64_t p = 0; p < m; ++p) h = h * hash_base + bits_of(x[p]);
    return h;
}

std::uint64_t hash_top(std::uint64_t m) {
    std::uint64_t top = 1;  // base^(m-1)
    for (std::uint64_t p = 1; p < m; ++p) top *= hash_base;
    return top;
}

std::uint64_t roll_hash(std::uint64_t h, double leaving, double entering, std::uint64_t top) {
    return (h - bits_of(leaving) * top) * hash_base + bits_of(entering);
}

// z-normalized values that go into a window's hash: each depends on the whole window through
// its mean and scale, so windows that agree in these and differ further on are contrived, and
// the hash costs the same for every m.
constexpr std::uint64_t z_hashed = 8;

std::uint64_t window_hash(const series_terms& s, std::uint64_t i, bool normalize) {
    if (!normalize) return window_hash(s.x.data() + i, s.m);
    std::uint64_t h = 0;
    for (std::uint64_t p = 0; p < std::min(s.m, z_hashed); ++p) {
        h = h * hash_base + bits_of(z_value(s, i, p));
    }
    return h;
}

bool same_window(const series_terms& a, std::uint64_t i, const series_terms& b, std::uint64_t k,
                 bool normalize) {
    if (!normalize) return same_values(a.x.data() + i, b.x.data() + k, a.m);
    for (std::uint64_t p = 0; p < a.m; ++p) {
        if (z_value(a, i, p) != z_value(b, k, p)) return false;
    }
    return true;
}

std::vector<std::uint64_t> window_hashes(const series_terms& s, bool normalize) {
    std::vector<std::uint64_t> h(s.l);
    if (normalize) {
        // z-normalized values change with every window: each window is hashed from its own.
        for (std::uint64_t i = 0; i < s.l; ++i) h[i] = window_hash(s, i, true);
        return h;
    }
    if (s.l == 0) return h;
    const std::uint64_t top = hash_top(s.m);
    h[0] = window_hash(s.x.data(), s.m);
    for (std::uint64_t i = 1; i < s.l; ++i) {
        h[i] = roll_hash(h[i - 1], s.x[i - 1], s.x[i - 1 + s.m], top);
    }
    return h;
}

copy_finder::copy_finder(const series_terms& s, const std::vector<unsigned char>& skip,
                         bool normalize)
    : s_(s), normalize_(normalize), hash_(window_hashes(s, normalize)) {
    sorted_.reserve(s.l);
    for (std::uint64_t i = 0; i < s.l; ++i) {
        if (!skip[i]) sorted_.emplace_back(hash_[i], i);
    }
    std::sort(sorted_.begin(), sorted_.end());
    // Alone: skipped, or the only window of its hash (windows of one hash may still differ).
    alone_.assign(s.l, 1);
    for (std::size_t r = 0; r < sorted_.size();) {
        std::size_t e = r + 1;
        while (e < sorted_.size() && sorted_[e].first == sorted_[r].first) ++e;
        if (e - r > 1) {
            for (std::size_t q = r; q < e; ++q) alone_[sorted_[q].second] = 0;
        }
        r = e;
    }
}

std::int64_t copy_finder::lowest_copy(const series_terms& of, std::uint64_t i, std::uint64_t h,
                                      std::uint64_t a, std::uint64_t b) const {
    // A window of this series without a hash mate has no copy: most windows of real data.
    if (a >= b || (&of == &s_ && alone_[i])) return -1;
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(h, a));
    for (; it != sorted_.end() && it->first == h && it->second < b; ++it) {
        if (same_window(of, i, s_, it->second, normalize_)) {
            return static_cast<std::int64_t>(it->second);
        }
    }
    return -1;
}

void copy_finder::copies_in(const series_terms& of, std::uint64_t i, std::uint64_t h,
                            std::uint64_t a, std::uint64_t b, std::uint64_t limit,
                            std::vector<std::uint64_t>& out) const {
    if (a >= b || limit == 0 || (&of == &s_ && alone_[i])) return;
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(h, a));
    for (; it != sorted_.end() && it->first == h && it->second < b; ++it) {
        if (!same_window(of, i, s_, it->second, normalize_)) continue;
        out.push_back(it->second);
        if (--limit == 0) return;
    }
}

double direct_distance(const series_terms& a, std::uint64_t i, const series_terms& b,
                       std::uint64_t k, bool normalize) {
    double d = 0.0;
    kernels().distances[normalize](side_of(a), i, side_of(b), &k, 1, a.m, &d);
    return d;
}

namespace {

/// Whether window i's distance d to window k of the other series came from a cancellation
/// that cost more than the last few digits (see `cancelling`).
bool near_zero(double d, const polish_job& job, std::uint64_t i, std::uint64_t k) {
    const double m = static_cast<double>(job.own.m);
    if (job.normalize) return d * d < (m + m) * cancelling;
    const double e =
        (job.own.mu_hi[i] - job.other.mu_hi[k]) + (job.own.mu_lo[i] - job.other.mu_lo[k]);
    return d * d < (job.own.scale[i] + job.other.scale[k] + m * e * e) * cancelling;
}

/// Window i's exact copy with the lowest index in [a, b), or -1, found by comparing it with
/// each candidate in turn (most differ in their first value): for a few candidates, cheaper
/// than hashing a z-normalized window.
std::int64_t lowest_copy_among(const polish_job& job, std::uint64_t i, std::uint64_t a,
                               std::uint64_t b) {
    for (std::uint64_t k = a; k < b; ++k) {
        if (job.other.missing[k] || (job.normalize && job.other.constant[k])) continue;
        if (same_window(job.own, i, job.other, k, job.normalize)) {
            return static_cast<std::int64_t>(k);
        }
    }
    return -1;
}

}  // namespace

std::int64_t polish_pair(double& distance, std::int64_t* index, std::uint64_t i,
                         const std::uint64_t* own_hash, const polish_job& job,
                         const window_range* ranges, std::size_t count) {
    const bool z = job.normalize;
    if (job.own.missing[i] || (z && job.own.constant[i])) return -1;
    std::int64_t copy = -1;
    for (std::size_t r = 0; r < count && copy < 0; ++r) {
        copy = own_hash != nullptr ? job.copies.lowest_copy(job.own, i, *own_hash, ranges[r].first,
                                                            ranges[r].second)
                                   : lowest_copy_among(job, i, ranges[r].first, ranges[r].second);
    }
    if (copy >= 0) {
        distance = 0.0;
        if (index != nullptr) *index = copy;
        return -1;
    }
    if (index == nullptr || *index < 0) return -1;
    auto k = static_cast<std::uint64_t>(*index);
    if (z && job.other.constant[k]) return -1;
    if (!job.every_pair && !near_zero(distance, job, i, k)) return -1;
    for (std::size_t r = 0; r < count; ++r) {
        const std::int64_t first = job.copies.lowest_copy(job.other, k, job.copies.hash(k),
                                                          ranges[r].first, ranges[r].second);
        if (first >= 0) {
            k = static_cast<std::uint64_t>(first);
            break;
        }
    }
    *index = static_cast<std::int64_t>(k);
    return *index;
}

void polish_window(double& distance, std::int64_t* index, std::uint64_t i,
                   const std::uint64_t* own_hash, const polish_job& job, const window_range* ranges,
                   std::size_t count) {
    const std::int64_t k = polish_pair(distance, index, i, own_hash, job, ranges, count);
    if (k < 0) return;
    distance = unscaled(
        direct_distance(job.own, i, job.other, static_cast<std::uint64_t>(k), job.normalize),
        job.normalize ? 0 : job.own.exponent);
}

void pairs_summed::sum(const polish_job& job, std::vector<double>& distance) {
    if (count == 0) return;
    double d[size];
    kernels().pair_distances[job.normalize](side_of(job.own), own, side_of(job.other), other, count,
                                            job.own.m, d);
    for (std::uint64_t c = 0; c < count; ++c) {
        distance[own[c]] = unscaled(d[c], job.normalize ? 0 : job.own.exponent);
    }
    count = 0;
}

std::vector<unsigned char> not_copies(const series_terms& s, bool normalize) {
    std::vector<unsigned char> skip(s.l);
    for (std::uint64_t i = 0; i < s.l; ++i) skip[i] = s.missing[i] || (normalize && s.constant[i]);
    return skip;
}

}  // namespace robust
