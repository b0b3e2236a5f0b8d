// Drivers of the profile engine.
//
// Self-join: the rows of the pair triangle are cut on the seeding grid into blocks; a block is
// one walk, seeded at its first row. Blocks go to whichever thread is free, in increasing
// order, each thread folding into private profiles of its own (so within a private profile
// rows arrive in increasing order, and the strict keep rule leaves the lowest index among
// equals); the private profiles are merged with ties to the lowest index. The values do not
// depend on which thread walked which block, so neither does the result.
//
// Columns of the triangle receive the pairs with earlier windows, rows those with later ones:
// with indices, the two are kept apart and give the left and right profiles; without, one
// array takes both.
#include "robust/profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/tasks.hpp"
#include "robust/kernels.hpp"
#include "robust/polish.hpp"
#include "robust/terms.hpp"
#include "stomp/pair_geometry.hpp"

namespace robust {

std::uint64_t seed_grid(std::uint64_t m) { return m < 4 ? 64 : 16 * m; }

namespace {

constexpr double lowest = std::numeric_limits<double>::lowest();
constexpr double largest = std::numeric_limits<double>::max();
constexpr double inf = std::numeric_limits<double>::infinity();

double initial(bool normalize) { return normalize ? lowest : largest; }

bool better(double a, double b, bool normalize) { return normalize ? a > b : a < b; }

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
    void merge(const kept& other, bool normalize) {
        for (std::uint64_t i = 0; i < value.size(); ++i) {
            const double v = other.value[i];
            if (better(v, value[i], normalize) ||
                (indexed() && v == value[i] && other.index[i] < index[i])) {
                value[i] = v;
                if (indexed()) index[i] = other.index[i];
            }
        }
    }
};

side side_of(const series_terms& s) {
    return {s.x.data(), s.mu_hi.data(), s.mu_lo.data(), s.scale.data(), s.df.data(), s.dg.data()};
}

/// One walk over rows [row_begin, row_end) of g.
void walk(const series_terms& rows, const series_terms& cols, const stomp::geometry& g,
          std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
          const fold_targets& out, base::stop_flag* stop) {
    if (row_begin >= row_end) return;
    std::vector<double> scratch(stomp::walk_scratch_size(g, row_begin, row_end, column_tile));
    const walk_args args{side_of(rows), side_of(cols), rows.m,   g,
                         row_begin,     row_end,       column_tile, out,
                         scratch.data(), stop};
    kernels().walk[normalize][out.col_index != nullptr][rows_kept](args);
}

/// Walks the triangle's rows [0, W) in grid blocks on the calling thread.
void walk_triangle(const series_terms& s, std::uint64_t excl, bool normalize,
                   const fold_targets& out, base::stop_flag* stop) {
    const stomp::geometry g = stomp::triangle(s.l, excl);
    const std::uint64_t W = excl + 1 < s.l ? s.l - 1 - excl : 0, G = seed_grid(s.m);
    for (std::uint64_t r = 0; r < W; r += G) {
        walk(s, s, g, r, r + G < W ? r + G : W, normalize, true, out, stop);
    }
}

/// The lowest index at or after each position of a window with the flag, l if none.
std::vector<std::uint64_t> next_flagged(const std::vector<unsigned char>& flag, bool want) {
    std::vector<std::uint64_t> next(flag.size() + 1, flag.size());
    for (std::uint64_t i = flag.size(); i-- > 0;) next[i] = (flag[i] != 0) == want ? i : next[i + 1];
    return next;
}

/// The windows a z-normalized window meets at a fixed correlation: constant windows meet each
/// other at 1 (distance 0) and everything else at 1/2 (distance sqrt(m)).
struct constant_partners {
    std::vector<std::uint64_t> next_constant, next_valid;

    explicit constant_partners(const series_terms& s)
        : next_constant(next_flagged(s.constant, true)), next_valid(next_flagged(s.missing, false)) {}

    /// The fixed-correlation partner of window i (constant or not) among windows [a, b), as
    /// (correlation, index), or index l for none. The lowest index wins.
    std::pair<double, std::uint64_t> in(std::uint64_t a, std::uint64_t b, bool constant) const {
        const std::uint64_t none = next_valid.size() - 1;
        if (a >= b) return {lowest, none};
        const std::uint64_t c = next_constant[a];
        if (c < b) return {constant ? 1.0 : 0.5, c};
        if (!constant) return {lowest, none};
        const std::uint64_t v = next_valid[a];
        return v < b ? std::pair<double, std::uint64_t>{0.5, v} : std::pair{lowest, none};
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
    } else if (k < none && (r > value || (r == value && static_cast<double>(k) < index))) {
        value = r;
        index = static_cast<double>(k);
    }
}

/// The kept value of a window as a distance: +inf when nothing was kept.
double to_distance(double v, bool normalize, double m) {
    if (normalize) {
        if (v == lowest) return inf;
        const double r = v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v;
        return std::sqrt((m + m) * (1.0 - r));
    }
    if (v == largest) return inf;
    return std::sqrt(v > 0.0 ? v : 0.0);
}

/// One side of a profile (nearest earlier, later, or either) as distances and indices.
struct side_result {
    std::vector<double> distance;
    std::vector<std::int64_t> index;  // empty without indices

    side_result(const kept& k, bool normalize, double m) : distance(k.value.size()) {
        for (std::uint64_t i = 0; i < distance.size(); ++i) {
            distance[i] = to_distance(k.value[i], normalize, m);
        }
        if (!k.indexed()) return;
        index.resize(distance.size());
        for (std::uint64_t i = 0; i < index.size(); ++i) {
            index[i] = k.value[i] == initial(normalize) ? -1 : static_cast<std::int64_t>(k.index[i]);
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
            if (d < distance[i] || (d == distance[i] && !index.empty() && other.index[i] >= 0 &&
                                    (index[i] < 0 || other.index[i] < index[i]))) {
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
    const copy_finder& copies;
    const std::vector<std::uint64_t>& own_hashes;
    bool normalize;
};

/// Window i's exact copy with the lowest index in the ranges, at distance 0. Else, with
/// indices: the neighbour found gives way to its own lowest-indexed exact copy in the ranges
/// (the same distance), and the distance is summed again directly. Constant windows of a
/// z-normalized profile keep their fixed partners.
template <class Ranges>
void polish(side_result& side, const polish_job& job, const Ranges& ranges,
            base::stop_flag* stop) {
    const std::uint64_t l = side.distance.size();
    const bool z = job.normalize;
    const auto chunks = static_cast<std::uint64_t>(base::task_count());
    base::run_tasks(
        chunks,
        [&](std::uint64_t g, int) {
            for (std::uint64_t i = l * g / chunks; i < l * (g + 1) / chunks; ++i) {
                if (job.own.missing[i] || (z && job.own.constant[i])) continue;
                std::int64_t copy = -1;
                for (const auto& [a, b] : ranges(i)) {
                    copy = job.copies.lowest_copy(job.own.x.data() + i, job.own_hashes[i], a, b);
                    if (copy >= 0) break;
                }
                if (copy >= 0) {
                    side.distance[i] = 0.0;
                    if (!side.index.empty()) side.index[i] = copy;
                    continue;
                }
                if (side.index.empty() || side.index[i] < 0) continue;
                auto k = static_cast<std::uint64_t>(side.index[i]);
                if (z && job.other.constant[k]) continue;
                for (const auto& [a, b] : ranges(i)) {
                    const std::int64_t first = job.copies.lowest_copy(
                        job.other.x.data() + k, job.copies.hash(k), a, b);
                    if (first >= 0) {
                        k = static_cast<std::uint64_t>(first);
                        break;
                    }
                }
                side.index[i] = static_cast<std::int64_t>(k);
                side.distance[i] = direct_distance(job.own, i, job.other, k, z);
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

using range = std::pair<std::uint64_t, std::uint64_t>;

/// The self-join's left and right profiles (or the one merged array) into `out`, after the
/// fixed-correlation partners of constant windows and the polish.
void finish_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                     kept& right, const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = s.l;
    const double md = static_cast<double>(s.m);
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
    const std::vector<std::uint64_t> hashes = window_hashes(s);
    const polish_job job{s, s, copies, hashes, normalize};
    const auto earlier = [&](std::uint64_t i) {
        return std::array<range, 1>{range{0, i > excl ? i - excl : 0}};
    };
    const auto later = [&](std::uint64_t i) {
        return std::array<range, 1>{range{i + excl + 1 < l ? i + excl + 1 : l, l}};
    };
    side_result before(left, normalize, md);
    if (!indexed) {
        polish(before, job, [&](std::uint64_t i) {
            return std::array<range, 2>{earlier(i)[0], later(i)[0]};
        }, stop);
        before.write(out.distance, nullptr);
        return;
    }
    side_result after(right, normalize, md);
    polish(before, job, earlier, stop);
    polish(after, job, later, stop);
    before.write(out.left_distance, out.left_index);
    after.write(out.right_distance, out.right_index);
    // The nearer side; on a tie the earlier, whose index is lower.
    after.merge(before);
    after.write(out.distance, out.index);
}

fold_targets targets_of(kept& left, kept& right) {
    if (!left.indexed()) return {left.value.data(), nullptr, left.value.data(), nullptr};
    return {left.value.data(), left.index.data(), right.value.data(), right.index.data()};
}

}  // namespace

void selfjoin(const double* T, std::uint64_t n, std::uint64_t m, const join_options& options,
              const profile_out& out, base::stop_flag* stop) {
    const bool normalize = options.normalize, indexed = out.index != nullptr;
    const series_terms s = make_terms(T, n, m, normalize);
    const std::uint64_t l = s.l, excl = options.exclusion;
    const std::uint64_t W = excl + 1 < l ? l - 1 - excl : 0, G = seed_grid(m);
    const std::uint64_t blocks = (W + G - 1) / G;

    // Private profiles per thread: left and right, or one array for both.
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    std::vector<kept> left(slots, kept(l, normalize, indexed));
    std::vector<kept> right(indexed ? slots : 0, kept(l, normalize, indexed));
    const stomp::geometry g = stomp::triangle(l, excl);
    base::run_tasks(
        blocks,
        [&](std::uint64_t b, int slot) {
            const auto u = static_cast<std::uint64_t>(slot);
            const std::uint64_t r = b * G;
            kept& own_right = indexed ? right[u] : left[u];
            walk(s, s, g, r, r + G < W ? r + G : W, normalize, true, targets_of(left[u], own_right),
                 stop);
        },
        stop, base::schedule::dynamic);

    for (std::uint64_t u = 1; u < slots; ++u) {
        left[0].merge(left[u], normalize);
        if (indexed) right[0].merge(right[u], normalize);
    }
    kept none;
    finish_selfjoin(s, excl, normalize, left[0], indexed ? right[0] : none, out, stop);
}

void selfjoin_batch(const double* T, std::uint64_t batch, std::uint64_t n, std::uint64_t m,
                    const join_options& options, const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = n - m + 1;
    const bool normalize = options.normalize, indexed = out.index != nullptr;
    const auto tasks = static_cast<std::uint64_t>(base::task_count());
    const auto at = [l](auto* p, std::uint64_t b) { return p == nullptr ? p : p + b * l; };
    base::run_tasks(
        tasks,
        [&](std::uint64_t g, int) {
            // Contiguous blocks of series; the first batch % tasks blocks hold one more.
            const std::uint64_t q = batch / tasks, r = batch % tasks;
            const std::uint64_t first = g < r ? g * (q + 1) : g * q + r;
            const std::uint64_t count = g < r ? q + 1 : q;
            for (std::uint64_t b = first; b < first + count; ++b) {
                if (stop != nullptr && stop->stop_requested()) return;
                const series_terms s = make_terms(T + b * n, n, m, normalize);
                kept left(l, normalize, indexed), right(indexed ? l : 0, normalize, indexed);
                walk_triangle(s, options.exclusion, normalize,
                              targets_of(left, indexed ? right : left), stop);
                const profile_out own{at(out.distance, b),       at(out.index, b),
                                      at(out.left_distance, b),  at(out.left_index, b),
                                      at(out.right_distance, b), at(out.right_index, b)};
                finish_selfjoin(s, options.exclusion, normalize, left, right, own, nullptr);
            }
        },
        stop);
}

void abjoin(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2,
            std::uint64_t m, bool normalize, const profile_out& out, base::stop_flag* stop) {
    const bool indexed = out.index != nullptr;
    const series_terms a = make_terms(T1, n1, m, normalize), b = make_terms(T2, n2, m, normalize);
    const std::uint64_t l1 = a.l, l2 = b.l, G = seed_grid(m);
    const std::uint64_t blocks = (l2 + G - 1) / G;

    const auto slots = static_cast<std::uint64_t>(base::task_count());
    std::vector<kept> best(slots, kept(l1, normalize, indexed));
    const stomp::geometry g = stomp::rectangle(l1);
    base::run_tasks(
        blocks,
        [&](std::uint64_t blk, int slot) {
            kept& own = best[static_cast<std::uint64_t>(slot)];
            const std::uint64_t r = blk * G;
            const fold_targets targets{own.value.data(), indexed ? own.index.data() : nullptr,
                                       nullptr, nullptr};
            walk(b, a, g, r, r + G < l2 ? r + G : l2, normalize, false, targets, stop);
        },
        stop, base::schedule::dynamic);
    for (std::uint64_t u = 1; u < slots; ++u) best[0].merge(best[u], normalize);

    kept& P = best[0];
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
    side_result nearest(P, normalize, static_cast<double>(m));
    polish(nearest, {a, b, copies, hashes, normalize},
           [&](std::uint64_t) { return std::array<range, 1>{range{0, l2}}; }, stop);
    nearest.write(out.distance, out.index);
}

void sliding_dot(const double* T, std::uint64_t n, const double* Q, std::uint64_t m, double* out,
                 base::stop_flag* stop) {
    // Chunks of windows: every thread busy, and a stop seen between chunks.
    const std::uint64_t l = n - m + 1, chunk = 1 << 14;
    base::run_tasks(
        (l + chunk - 1) / chunk,
        [&](std::uint64_t g, int) {
            if (stop != nullptr && stop->stop_requested()) return;
            const std::uint64_t begin = g * chunk, end = begin + chunk < l ? begin + chunk : l;
            kernels().sliding_dot(T + begin, Q, end - begin + m - 1, m, out + begin);
        },
        stop, base::schedule::dynamic);
}

}  // namespace robust
