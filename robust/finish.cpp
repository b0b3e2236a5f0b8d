#include "robust/finish.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/tasks.hpp"
#include "robust/polish.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"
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
    // Empty without indices; or, from a walk that kept the pairs near zero, the partners of
    // those windows alone (-1 for the others), so that the finish sums them again.
    std::vector<std::int64_t> index;

    side_result(const kept& k, bool normalize, const series_terms& s) : distance(k.value.size()) {
        const auto m = static_cast<double>(s.m);
        for (std::uint64_t i = 0; i < distance.size(); ++i) {
            distance[i] = to_distance(k.value[i], normalize, m, s.exponent);
        }
        if (!k.indexed() && !k.keeps_near()) return;
        index.resize(distance.size());
        for (std::uint64_t i = 0; i < index.size(); ++i) {
            const double from = k.indexed() ? k.index[i] : k.near_partner(i);
            index[i] =
                k.value[i] == walk::initial_value(normalize) ? -1 : static_cast<std::int64_t>(from);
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

/// Where the neighbours of a profile's windows come from, for the k-nearest-neighbour finish.
struct list_job {
    const series_terms& own;
    const series_terms& other;
    const copy_finder& copies;
    const std::vector<std::uint64_t>& own_hashes;
    bool normalize;
    std::uint64_t k;
    side own_side, other_side;
    std::vector<std::uint64_t> next_constant, next_plain;  // of `other`, as next_flagged gives

    list_job(const series_terms& own, const series_terms& other, const copy_finder& copies,
             const std::vector<std::uint64_t>& own_hashes, bool normalize, std::uint64_t k)
        : own(own),
          other(other),
          copies(copies),
          own_hashes(own_hashes),
          normalize(normalize),
          k(k),
          own_side(side_of(own)),
          other_side(side_of(other)) {
        if (!normalize) return;
        std::vector<unsigned char> plain(other.l);
        for (std::uint64_t j = 0; j < other.l; ++j) {
            plain[j] = !other.missing[j] && !other.constant[j];
        }
        next_constant = next_flagged(other.constant, true);
        next_plain = next_flagged(plain, true);
    }

    /// Up to k windows of [a, b) in increasing order, from next[]: pushed at distance d.
    void lowest(const std::vector<std::uint64_t>& next, std::uint64_t a, std::uint64_t b, double d,
                std::vector<std::pair<double, std::uint64_t>>& pool) const {
        std::uint64_t taken = 0;
        for (std::uint64_t j = a < b ? next[a] : b; j < b && taken < k; j = next[j + 1], ++taken) {
            pool.emplace_back(d, j);
        }
    }
};

/// A window's scratch for finish_list.
struct list_scratch {
    std::vector<std::pair<double, std::uint64_t>> pool;
    std::vector<std::uint64_t> found, js;
    std::vector<double> d;
};

/// Window i's k nearest neighbours among the ranges into distance[0 .. k) and index[0 .. k),
/// from the walk's k candidates (indices in any order, -1 for none): every candidate summed again
/// directly, joined by its exact copies (as near as it is) and by the window's own exact copies (at
/// 0); z-normalized, constant windows keep their fixed distances (0 to each other, sqrt(m) to the
/// rest). Nearest first, ties to the lowest index, inf and -1 for none.
void finish_list(const list_job& job, std::uint64_t i, const window_range* ranges,
                 std::size_t count, const double* candidates, double* distance, std::int64_t* index,
                 list_scratch& w) {
    const bool z = job.normalize;
    const std::uint64_t k = job.k;
    const double fixed = std::sqrt(static_cast<double>(job.own.m));
    auto& pool = w.pool;
    pool.clear();
    const auto add_copies = [&](const series_terms& of, std::uint64_t c, std::uint64_t h,
                                double d) {
        w.found.clear();
        for (std::size_t r = 0; r < count; ++r) {
            job.copies.copies_in(of, c, h, ranges[r].first, ranges[r].second, k, w.found);
        }
        for (const std::uint64_t c : w.found) pool.emplace_back(d, c);
    };
    if (job.own.missing[i]) {
        // nobody's neighbour and without any
    } else if (z && job.own.constant[i]) {
        for (std::size_t r = 0; r < count; ++r) {
            job.lowest(job.next_constant, ranges[r].first, ranges[r].second, 0.0, pool);
            job.lowest(job.next_plain, ranges[r].first, ranges[r].second, fixed, pool);
        }
    } else {
        // In a self-join a window alone among the series' windows has no copy to look for.
        if (&job.own != &job.other || !job.copies.alone(i)) {
            add_copies(job.own, i, job.own_hashes[i], 0.0);
        }
        w.js.clear();
        for (std::uint64_t p = 0; p < k; ++p) {
            if (candidates[p] < 0.0) continue;  // nothing there
            const auto j = static_cast<std::uint64_t>(candidates[p]);
            if (!(z && job.other.constant[j])) w.js.push_back(j);  // those are fixed, below
        }
        w.d.resize(w.js.size());
        kernels().distances[z](job.own_side, i, job.other_side, w.js.data(), w.js.size(), job.own.m,
                               w.d.data());
        if (!z) {
            for (double& d : w.d) d = unscaled(d, job.own.exponent);
        }
        for (std::size_t c = 0; c < w.js.size(); ++c) {
            const std::uint64_t j = w.js[c];
            if (job.copies.alone(j)) {
                pool.emplace_back(w.d[c], j);
            } else {
                add_copies(job.other, j, job.copies.hash(j), w.d[c]);
            }
        }
        if (z) {
            for (std::size_t r = 0; r < count; ++r) {
                job.lowest(job.next_constant, ranges[r].first, ranges[r].second, fixed, pool);
            }
        }
    }
    // A window found twice has the same distance both times: its own values decide it.
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    const std::uint64_t n = pool.size() < k ? pool.size() : k;
    for (std::uint64_t p = 0; p < n; ++p) {
        distance[p] = pool[p].first;
        index[p] = static_cast<std::int64_t>(pool[p].second);
    }
    std::fill(distance + n, distance + k, inf);
    std::fill(index + n, index + k, std::int64_t{-1});
}

/// finish_list for every window, in chunks on all threads; `ranges(i)` gives a window's ranges
/// and `candidates(i, scratch, value, index)` fills its k candidates (index is the one read;
/// scratch has room for 2k entries).
template <class Ranges, class Candidates>
void finish_lists(const list_job& job, const Ranges& ranges, const Candidates& candidates,
                  const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = job.own.l, k = job.k;
    const auto chunks = static_cast<std::uint64_t>(base::task_count());
    base::run_tasks(
        chunks,
        [&](std::uint64_t g, int) {
            list_scratch w;
            std::vector<double> value(k), index(k);
            std::vector<list_entry> both(2 * k);
            for (std::uint64_t i = l * g / chunks; i < l * (g + 1) / chunks; ++i) {
                const auto r = ranges(i);
                candidates(i, both.data(), value.data(), index.data());
                finish_list(job, i, r.data(), r.size(), index.data(), out.distance + i * k,
                            out.index + i * k, w);
            }
        },
        stop);
}

}  // namespace

namespace {

/// The fixed-correlation partners of a z-normalized self-join's windows met on each side (without
/// indices, `left` holding both sides: the nearer of the two).
void meet_fixed_sides(const series_terms& s, std::uint64_t excl, kept& left, kept& right) {
    const std::uint64_t l = s.l;
    const bool indexed = left.indexed();
    const constant_partners fixed(s);
    for (std::uint64_t i = 0; i < l; ++i) {
        if (s.missing[i]) continue;
        const bool constant = s.constant[i] != 0;
        const auto before = fixed.in(0, walk::earlier_end(i, excl), constant);
        const auto after = fixed.in(walk::later_begin(i, excl, l), l, constant);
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

}  // namespace

void finish_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                     kept& right, const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = s.l;
    const bool indexed = left.indexed();
    if (normalize) meet_fixed_sides(s, excl, left, right);
    const copy_finder copies(s, not_copies(s, normalize), normalize);
    const std::vector<std::uint64_t>& hashes = copies.hashes();
    const polish_job job{s, s, copies, normalize, indexed};
    const auto earlier = [&](std::uint64_t i) {
        return std::array<window_range, 1>{window_range{0, walk::earlier_end(i, excl)}};
    };
    const auto later = [&](std::uint64_t i) {
        return std::array<window_range, 1>{window_range{walk::later_begin(i, excl, l), l}};
    };
    side_result before(left, normalize, s);
    if (!indexed) {
        polish_side(
            before.distance, before.index, job, &hashes,
            [&](std::uint64_t i) {
                return std::array<window_range, 2>{earlier(i)[0], later(i)[0]};
            },
            stop);
        before.write(out.distance, nullptr);
        return;
    }
    side_result after(right, normalize, s);
    polish_side(before.distance, before.index, job, &hashes, earlier, stop);
    polish_side(after.distance, after.index, job, &hashes, later, stop);
    before.write(out.left_distance, out.left_index);
    after.write(out.right_distance, out.right_index);
    // The nearer side; on a tie the earlier, whose index is lower.
    after.merge(before);
    after.write(out.distance, out.index);
}

void finish_selfjoin_nearest(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                             kept& right, double* distance, std::int64_t* index,
                             base::stop_flag* stop) {
    const std::uint64_t l = s.l;
    if (normalize) meet_fixed_sides(s, excl, left, right);
    left.merge(right, normalize);
    const copy_finder copies(s, not_copies(s, normalize), normalize);
    side_result nearest(left, normalize, s);
    polish_side(
        nearest.distance, nearest.index, {s, s, copies, normalize, true}, &copies.hashes(),
        [&](std::uint64_t i) {
            return std::array<window_range, 2>{window_range{0, walk::earlier_end(i, excl)},
                                               window_range{walk::later_begin(i, excl, l), l}};
        },
        stop);
    nearest.write(distance, index);
}

// Candidates up to which a window's exact copy is looked for by comparing values directly.
constexpr std::uint64_t few_candidates = 16;

void finish_abjoin(const series_terms& a, const series_terms& b, bool normalize, kept& P,
                   const profile_out& out, base::stop_flag* stop, std::int64_t excl) {
    const std::uint64_t l1 = a.l, l2 = b.l;
    // Against a single window (a query), every window's neighbour is known without indices:
    // its near-zero distances are summed again like those of a join with indices.
    if (!P.indexed() && l2 == 1) P.index.assign(l1, 0.0);
    const bool indexed = P.indexed();
    // Window i's candidates: those before its zone, then those after it (all without a zone).
    const auto candidates = [&](std::uint64_t i) {
        if (excl < 0) return std::array<window_range, 2>{window_range{0, l2}, window_range{l2, l2}};
        const auto e = static_cast<std::uint64_t>(excl);
        const std::uint64_t before = i > e ? std::min(i - e, l2) : 0;
        return std::array<window_range, 2>{window_range{0, before},
                                           window_range{std::min(i + e + 1, l2), l2}};
    };
    if (normalize) {
        const constant_partners fixed(b);
        for (std::uint64_t k = 0; k < l1; ++k) {
            if (a.missing[k]) continue;
            const bool constant = a.constant[k] != 0;
            const auto [first, second] = candidates(k);
            const auto before = fixed.in(first.first, first.second, constant);
            const auto after = fixed.in(second.first, second.second, constant);
            double ignored = -1.0;
            meet_fixed(P.value[k], indexed ? P.index[k] : ignored, constant,
                       before.first >= after.first ? before : after, l2);
        }
    }
    // Against a few windows (a query), a's windows are compared with them directly: hashing
    // every window of a would cost more than the join.
    const copy_finder copies(b, not_copies(b, normalize), normalize);
    const bool few = l2 <= few_candidates;
    const std::vector<std::uint64_t> hashes =
        few ? std::vector<std::uint64_t>() : window_hashes(a, normalize);
    side_result nearest(P, normalize, a);
    polish_side(nearest.distance, nearest.index, {a, b, copies, normalize, out.index != nullptr},
                few ? nullptr : &hashes, candidates, stop);
    nearest.write(out.distance, out.index);
}

void finish_selfjoin_lists(const series_terms& s, std::uint64_t excl, bool normalize,
                           const kept_lists& left, const kept_lists& right, const profile_out& out,
                           base::stop_flag* stop) {
    const std::uint64_t l = s.l, k = left.k;
    if (out.left_distance != nullptr || out.left_index != nullptr ||
        out.right_distance != nullptr || out.right_index != nullptr) {
        kept nearest_left = left.heads(), nearest_right = right.heads();
        profile_out sides = out;
        sides.distance = nullptr;
        sides.index = nullptr;
        finish_selfjoin(s, excl, normalize, nearest_left, nearest_right, sides, stop);
    }
    const copy_finder copies(s, not_copies(s, normalize), normalize);
    const list_job job(s, s, copies, copies.hashes(), normalize, k);
    finish_lists(
        job,
        [&](std::uint64_t i) {
            return std::array<window_range, 2>{window_range{0, walk::earlier_end(i, excl)},
                                               window_range{walk::later_begin(i, excl, l), l}};
        },
        // The walk's k best of both sides, by the walk's values.
        [&](std::uint64_t i, list_entry* both, double* value, double* index) {
            best_of_both(&left.value[i * k], &left.index[i * k], &right.value[i * k],
                         &right.index[i * k], k, normalize, both, value, index);
        },
        out, stop);
}

void finish_abjoin_lists(const series_terms& a, const series_terms& b, bool normalize,
                         const kept_lists& best, const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t k = best.k;
    const copy_finder copies(b, not_copies(b, normalize), normalize);
    const std::vector<std::uint64_t> hashes = window_hashes(a, normalize);
    const list_job job(a, b, copies, hashes, normalize, k);
    finish_lists(
        job,
        [&](std::uint64_t) {
            return std::array<window_range, 1>{window_range{0, b.l}};
        },
        [&](std::uint64_t i, list_entry*, double*, double* index) {
            std::copy(&best.index[i * k], &best.index[i * k] + k, index);
        },
        out, stop);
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
    const window_range r{a, b};
    const std::uint64_t h = copies.hash(i);
    polish_window(distance, &ix, i, &h, {s, s, copies, normalize, true}, &r, 1);
    return {distance, ix};
}

}  // namespace robust
