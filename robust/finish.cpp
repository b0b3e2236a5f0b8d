#include "robust/finish.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/tasks.hpp"
#include "robust/polish.hpp"
#include "walk/keep.hpp"

namespace robust {

namespace {

// Correlations are kept by maximum; `lowest` is what an entry holds before anything was kept.
constexpr double lowest = walk::initial_value(true);
constexpr double inf = std::numeric_limits<double>::infinity();

/// The lowest index at or after each position of a window with the flag, l if none.
std::vector<std::uint64_t> next_flagged(const std::vector<unsigned char>& flag, bool want) {
    std::vector<std::uint64_t> next(flag.size() + 1, flag.size());
    for (std::uint64_t i = flag.size(); i-- > 0;)
        next[i] = (flag[i] != 0) == want ? i : next[i + 1];
    return next;
}

/// The fixed-correlation partner of a z-normalized window (constant or not) among windows
/// [a, b), as (correlation, index), or index `none` for none: constant windows meet each other
/// at 1 (distance 0) and everything else at 1/2 (distance sqrt(m)); the lowest index wins. `c`
/// and `v` are the lowest constant window and the lowest window without a missing value at or
/// after a (b or more for none).
std::pair<double, std::uint64_t> fixed_partner(std::uint64_t c, std::uint64_t v, std::uint64_t b,
                                               bool constant, std::uint64_t none) {
    if (c < b) return {constant ? 1.0 : 0.5, c};
    if (!constant) return {lowest, none};
    return v < b ? std::pair<double, std::uint64_t>{0.5, v} : std::pair{lowest, none};
}

/// The fixed-correlation partners of every window of a series, from the next constant and the
/// next valid window after each position.
struct constant_partners {
    std::vector<std::uint64_t> next_constant, next_valid;

    explicit constant_partners(const series_terms& s)
        : next_constant(next_flagged(s.constant, true)),
          next_valid(next_flagged(s.missing, false)) {}

    /// The partner of window i (constant or not) among windows [a, b), index l for none.
    std::pair<double, std::uint64_t> in(std::uint64_t a, std::uint64_t b, bool constant) const {
        const std::uint64_t none = next_valid.size() - 1;
        if (a >= b) return {lowest, none};
        return fixed_partner(next_constant[a], next_valid[a], b, constant, none);
    }
};

/// Puts the fixed-correlation partner of a z-normalized window into one side of its profile:
/// for a constant window it is the answer, for another one a candidate like any other.
void meet_fixed(double& value, double& index, bool constant,
                std::pair<double, std::uint64_t> partner, std::uint64_t none) {
    const auto [r, k] = partner;
    if (constant) {
        value = k < none ? r : lowest;
        index = k < none ? static_cast<double>(k) : -1.0;
    } else if (k < none && walk::replaces(r, static_cast<double>(k), value, index, true)) {
        value = r;
        index = static_cast<double>(k);
    }
}

/// The kept value of a window as a distance: +inf when nothing was kept (or, raw, when the
/// distance is beyond the largest double); raw values are in units of 2^-exponent.
double to_distance(double v, bool normalize, double m, int exponent) {
    if (v == walk::initial_value(normalize)) return inf;
    if (normalize) {
        const double r = v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v;
        return std::sqrt((m + m) * (1.0 - r));
    }
    return unscaled(std::sqrt(v > 0.0 ? v : 0.0), exponent);
}

/// One side of a profile (nearest earlier, later, or either) as distances and indices.
struct side_result {
    std::vector<double> distance;
    std::vector<std::int64_t> index;  // empty without indices

    side_result(const kept& k, bool normalize, const series_terms& s) : distance(k.value.size()) {
        const auto m = static_cast<double>(s.m);
        for (std::uint64_t i = 0; i < distance.size(); ++i) {
            distance[i] = to_distance(k.value[i], normalize, m, s.exponent);
        }
        if (!k.indexed()) return;
        index.resize(distance.size());
        for (std::uint64_t i = 0; i < index.size(); ++i) {
            index[i] = k.value[i] == walk::initial_value(normalize)
                           ? -1
                           : static_cast<std::int64_t>(k.index[i]);
        }
    }

    void write(double* d, std::int64_t* ix) const {
        if (d != nullptr) std::copy(distance.begin(), distance.end(), d);
        if (ix != nullptr) std::copy(index.begin(), index.end(), ix);
    }

    /// Takes other's entry where it is nearer, or as near from a lower index.
    void merge(const side_result& other) {
        for (std::uint64_t i = 0; i < distance.size(); ++i) {
            const double d = other.distance[i];
            if (index.empty() ? walk::better(d, distance[i], false)
                              : walk::replaces(d, other.index[i], distance[i], index[i], false)) {
                distance[i] = d;
                if (!index.empty()) index[i] = other.index[i];
            }
        }
    }
};

/// The windows `own` of a profile side and the series `other` their neighbours come from.
struct polish_job {
    const series_terms& own;
    const series_terms& other;
    const copy_index& copies;
    bool normalize;
};

using range = std::pair<std::uint64_t, std::uint64_t>;

/// Window i's exact copy with the lowest index in the ranges, at distance 0. Else, with
/// indices: the neighbour found gives way to its own lowest-indexed exact copy in the ranges
/// (the same distance), and the distance is summed again directly. Constant windows of a
/// z-normalized profile keep their fixed partners. `index` is null without indices.
void polish_window(double& distance, std::int64_t* index, std::uint64_t i, std::uint64_t own_hash,
                   const polish_job& job, const range* ranges, std::size_t count) {
    const bool z = job.normalize;
    if (job.own.missing[i] || (z && job.own.constant[i])) return;
    std::int64_t copy = -1;
    for (std::size_t r = 0; r < count && copy < 0; ++r) {
        copy = job.copies.lowest_copy(job.own.x.data() + i, own_hash, ranges[r].first,
                                      ranges[r].second);
    }
    if (copy >= 0) {
        distance = 0.0;
        if (index != nullptr) *index = copy;
        return;
    }
    if (index == nullptr || *index < 0) return;
    auto k = static_cast<std::uint64_t>(*index);
    if (z && job.other.constant[k]) return;
    for (std::size_t r = 0; r < count; ++r) {
        const std::int64_t first = job.copies.lowest_copy(
            job.other.x.data() + k, job.copies.hash(k), ranges[r].first, ranges[r].second);
        if (first >= 0) {
            k = static_cast<std::uint64_t>(first);
            break;
        }
    }
    *index = static_cast<std::int64_t>(k);
    distance = unscaled(direct_distance(job.own, i, job.other, k, z), z ? 0 : job.own.exponent);
}

/// Every window of a profile side polished (see polish_window), in chunks on all threads.
template <class Ranges>
void polish(side_result& side, const polish_job& job, const std::vector<std::uint64_t>& own_hashes,
            const Ranges& ranges, base::stop_flag* stop) {
    const std::uint64_t l = side.distance.size();
    const auto chunks = static_cast<std::uint64_t>(base::task_count());
    base::run_tasks(
        chunks,
        [&](std::uint64_t g, int) {
            for (std::uint64_t i = l * g / chunks; i < l * (g + 1) / chunks; ++i) {
                const auto r = ranges(i);
                polish_window(side.distance[i], side.index.empty() ? nullptr : &side.index[i], i,
                              own_hashes[i], job, r.data(), r.size());
            }
        },
        stop);
}

/// The windows that never count as an exact copy: those with a missing value, and constant
/// ones when z-normalized.
std::vector<unsigned char> not_copies(const series_terms& s, bool normalize) {
    std::vector<unsigned char> skip(s.l);
    for (std::uint64_t i = 0; i < s.l; ++i) skip[i] = s.missing[i] || (normalize && s.constant[i]);
    return skip;
}

}  // namespace

void finish_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                     kept& right, const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = s.l;
    const bool indexed = left.indexed();
    if (normalize) {
        const constant_partners fixed(s);
        for (std::uint64_t i = 0; i < l; ++i) {
            if (s.missing[i]) continue;
            const bool constant = s.constant[i] != 0;
            const auto before = fixed.in(0, i > excl ? i - excl : 0, constant);
            const auto after = fixed.in(i + excl + 1 < l ? i + excl + 1 : l, l, constant);
            if (indexed) {
                meet_fixed(left.value[i], left.index[i], constant, before, l);
                meet_fixed(right.value[i], right.index[i], constant, after, l);
            } else {
                // One array for both sides: only the correlation matters.
                double ignored = -1.0;
                const auto nearer = before.first >= after.first ? before : after;
                meet_fixed(left.value[i], ignored, constant, nearer, l);
            }
        }
    }
    const copy_finder copies(s, not_copies(s, normalize));
    const std::vector<std::uint64_t>& hashes = copies.hashes();
    const polish_job job{s, s, copies, normalize};
    const auto earlier = [&](std::uint64_t i) {
        return std::array<range, 1>{range{0, i > excl ? i - excl : 0}};
    };
    const auto later = [&](std::uint64_t i) {
        return std::array<range, 1>{range{i + excl + 1 < l ? i + excl + 1 : l, l}};
    };
    side_result before(left, normalize, s);
    if (!indexed) {
        polish(
            before, job, hashes,
            [&](std::uint64_t i) {
                return std::array<range, 2>{earlier(i)[0], later(i)[0]};
            },
            stop);
        before.write(out.distance, nullptr);
        return;
    }
    side_result after(right, normalize, s);
    polish(before, job, hashes, earlier, stop);
    polish(after, job, hashes, later, stop);
    before.write(out.left_distance, out.left_index);
    after.write(out.right_distance, out.right_index);
    // The nearer side; on a tie the earlier, whose index is lower.
    after.merge(before);
    after.write(out.distance, out.index);
}

void finish_abjoin(const series_terms& a, const series_terms& b, bool normalize, kept& P,
                   const profile_out& out, base::stop_flag* stop) {
    const bool indexed = P.indexed();
    const std::uint64_t l1 = a.l, l2 = b.l;
    if (normalize) {
        const constant_partners fixed(b);
        for (std::uint64_t k = 0; k < l1; ++k) {
            if (a.missing[k]) continue;
            double ignored = -1.0;
            meet_fixed(P.value[k], indexed ? P.index[k] : ignored, a.constant[k] != 0,
                       fixed.in(0, l2, a.constant[k] != 0), l2);
        }
    }
    const copy_finder copies(b, not_copies(b, normalize));
    const std::vector<std::uint64_t> hashes = window_hashes(a);
    side_result nearest(P, normalize, a);
    polish(
        nearest, {a, b, copies, normalize}, hashes,
        [&](std::uint64_t) {
            return std::array<range, 1>{range{0, l2}};
        },
        stop);
    nearest.write(out.distance, out.index);
}

std::pair<double, std::int64_t> finish_window(const series_terms& s, std::uint64_t i,
                                              std::uint64_t a, std::uint64_t b, double value,
                                              double index, std::uint64_t first_constant,
                                              std::uint64_t first_valid, const copy_index& copies,
                                              bool normalize) {
    if (s.missing[i]) return {inf, -1};
    if (normalize) {
        const bool constant = s.constant[i] != 0;
        const auto partner = a < b ? fixed_partner(first_constant, first_valid, b, constant, b)
                                   : std::pair<double, std::uint64_t>{lowest, b};
        meet_fixed(value, index, constant, partner, b);
    }
    double distance = to_distance(value, normalize, static_cast<double>(s.m), s.exponent);
    std::int64_t ix =
        value == walk::initial_value(normalize) ? -1 : static_cast<std::int64_t>(index);
    const range r{a, b};
    polish_window(distance, &ix, i, copies.hash(i), {s, s, copies, normalize}, &r, 1);
    return {distance, ix};
}

}  // namespace robust
