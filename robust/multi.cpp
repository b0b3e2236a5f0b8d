// Driver of the multidimensional self-join: each dimension's terms, the rows of the triangle
// cut on the seeding grid into walks spread over the threads (each thread folding columns into
// private entries, merged in thread order with ties to the lowest index; each row is walked by
// one thread), and the finish. z-normalized, the diagonals next to the exclusion zone are
// walked first, and their entries bound the others' walk.
#include "robust/multi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/tasks.hpp"
#include "robust/kept.hpp"
#include "robust/multi_kernels.hpp"
#include "robust/seeds.hpp"
#include "robust/terms.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"
#include "walk/keep.hpp"

namespace robust {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

/// Batcher's odd-even merge sort of n values as comparators (a, b), a < b, offset by `first`.
std::vector<std::uint64_t> sorting_network(std::uint64_t first, std::uint64_t n) {
    std::vector<std::uint64_t> pairs;
    for (std::uint64_t p = 1; p < n; p *= 2) {
        for (std::uint64_t k = p; k >= 1; k /= 2) {
            for (std::uint64_t j = k % p; j + k < n; j += 2 * k) {
                for (std::uint64_t i = 0; i < std::min(k, n - j - k); ++i) {
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                        pairs.push_back(first + i + j);
                        pairs.push_back(first + i + j + k);
                    }
                }
            }
        }
    }
    return pairs;
}

/// The dimensions' terms in the options' order, and the kernels' view of them.
struct multi_terms {
    std::vector<series_terms> s;
    std::vector<std::vector<double>> flat;
    std::vector<std::vector<std::uint64_t>> seeds;
    std::vector<multi_dimension> dims;
    std::vector<std::uint64_t> network;
    std::vector<std::uint64_t> seeds_before;  // see multi_walk_args

    multi_terms(const double* T, std::uint64_t n, std::uint64_t m, const multi_options& o,
                base::stop_flag* stop) {
        const std::uint64_t d = o.order.size();
        s.reserve(d);
        for (std::uint64_t t : o.order) s.push_back(make_terms(T + t * n, n, m, o.normalize, stop));
        flat.resize(d);
        seeds.resize(d);
        for (std::uint64_t t = 0; t < d; ++t) {
            const series_terms& w = s[t];
            if (o.normalize &&
                std::find(w.constant.begin(), w.constant.end(), 1) != w.constant.end()) {
                flat[t].assign(w.constant.begin(), w.constant.end());
            }
            for (std::uint64_t i = 0; i < w.l; ++i) {
                if (w.seed[i]) seeds[t].push_back(i);
            }
            dims.push_back({side_of(w), flat[t].empty() ? nullptr : flat[t].data(), seeds[t].data(),
                            seeds[t].size(), o.normalize ? 1.0 : std::ldexp(1.0, -w.exponent),
                            std::find(w.missing.begin(), w.missing.end(), 1) != w.missing.end()});
        }
        network = sorting_network(o.fixed, d - o.fixed);
        const std::uint64_t l = s[0].l;
        seeds_before.assign(l + 1, 0);
        for (std::uint64_t i = 0; i < l; ++i) {
            const bool seed = std::any_of(s.begin(), s.end(),
                                          [i](const series_terms& w) { return w.seed[i] != 0; });
            seeds_before[i + 1] = seeds_before[i] + (seed ? 1 : 0);
        }
    }
};

/// The profile engine's keep rule on running sums: smaller is better.
constexpr bool by_max = false;

}  // namespace

multi_kept::multi_kept(std::uint64_t d, std::uint64_t l)
    : d(d),
      l(l),
      col_value(d * l, walk::initial_value(by_max)),
      col_index(d * l, -1.0),
      row_value(d * l, walk::initial_value(by_max)),
      row_index(d * l, -1.0) {}

void merge(multi_kept& into, const multi_kept& other) {
    const std::uint64_t count = into.d * into.l;
    merge_kept(into.col_value.data(), into.col_index.data(), other.col_value.data(),
               other.col_index.data(), count, by_max);
    merge_kept(into.row_value.data(), into.row_index.data(), other.row_value.data(),
               other.row_index.data(), count, by_max);
}

namespace {

/// The diagonals next to the exclusion zone that a z-normalized walk takes first: on most series
/// the nearest neighbours of most windows lie close to them, and the entries found there bound
/// the rest of the walk's from the start. Their pairs are a small share of the join's.
constexpr std::uint64_t band_diagonals = 64;

/// The walk over rows [row_begin, row_end) on diagonals [diag_begin, diag_end) into kept, with
/// the bounds of the entries known before it (or null; see multi_walk_args).
void walk_diagonals(const multi_terms& terms, const multi_options& options, std::uint64_t d,
                    std::uint64_t m, std::uint64_t l, std::uint64_t row_begin,
                    std::uint64_t row_end, std::uint64_t diag_begin, std::uint64_t diag_end,
                    const double* bound, multi_kept& kept, base::stop_flag* stop) {
    const std::uint64_t G = seed_grid(m), blocks = (row_end - row_begin + G - 1) / G;
    // A tile's dot products and the columns' terms they meet stay in the first caches.
    const std::uint64_t tile = std::clamp<std::uint64_t>(2048 / d / 8 * 8, 32, 512);
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    // Column entries and their bounds per thread, made by the threads that use them (slot 0's
    // entries are `kept`'s own); the rows' entries are shared, each row walked by one thread.
    std::vector<multi_kept> own(slots);
    std::vector<std::vector<double>> col_bounds(slots);
    const bool unrolled = options.fixed == 0 && d <= multi_unrolled;
    const auto kernel = multi_kernels().walk[options.normalize][unrolled ? d : 0];
    base::run_tasks(
        blocks,
        [&](std::uint64_t b, int slot) {
            const auto u = static_cast<std::uint64_t>(slot);
            if (u > 0 && own[u].l != l) own[u] = multi_kept(d, l);
            multi_kept& cols = u == 0 ? kept : own[u];
            std::vector<double>& col_bound = col_bounds[u];
            if (options.normalize && col_bound.empty()) {
                if (bound != nullptr) {
                    col_bound.assign(bound, bound + d * l);
                } else {
                    col_bound.assign(d * l, walk::initial_value(by_max));
                }
            }
            std::vector<double> scratch(multi_scratch_size(d, tile));
            const std::uint64_t r = row_begin + b * G;
            const multi_walk_args args{terms.dims.data(),
                                       d,
                                       options.discords,
                                       terms.network.data(),
                                       terms.network.size() / 2,
                                       terms.seeds_before.data(),
                                       m,
                                       l,
                                       diag_begin,
                                       diag_end,
                                       r,
                                       std::min(r + G, row_end),
                                       tile,
                                       cols.col_value.data(),
                                       cols.col_index.data(),
                                       kept.row_value.data(),
                                       kept.row_index.data(),
                                       bound,
                                       col_bound.empty() ? nullptr : col_bound.data(),
                                       scratch.data(),
                                       stop};
            kernel(args);
        },
        stop, base::schedule::dynamic);
    for (std::uint64_t u = 1; u < slots; ++u) {
        if (own[u].l != l) continue;
        merge_kept(kept.col_value.data(), kept.col_index.data(), own[u].col_value.data(),
                   own[u].col_index.data(), d * l, by_max);
    }
}

}  // namespace

multi_kept multi_walk(const double* T, std::uint64_t d, std::uint64_t n, std::uint64_t m,
                      const multi_options& options, std::uint64_t row_begin, std::uint64_t row_end,
                      base::stop_flag* stop) {
    const std::uint64_t l = n - m + 1, lo = options.exclusion + 1;
    multi_kept kept(d, l);
    row_end = std::min(row_end, walk::row_count(l, options.exclusion));
    if (row_begin >= row_end) return kept;
    const multi_terms terms(T, n, m, options, stop);
    if (!options.normalize) {
        walk_diagonals(terms, options, d, m, l, row_begin, row_end, lo, l, nullptr, kept, stop);
        return kept;
    }
    // The band's entries bound the rest's: each is the running sum of a pair the join has, as
    // the walk that holds the pair finds it (a pair's dot products do not depend on the
    // diagonals walked with it).
    const std::uint64_t mid = lo + band_diagonals;
    multi_kept band(d, l);
    walk_diagonals(terms, options, d, m, l, row_begin, row_end, lo, mid, nullptr, band, stop);
    std::vector<double> bound(d * l);
    for (std::uint64_t e = 0; e < d * l; ++e) {
        bound[e] = std::min(band.col_value[e], band.row_value[e]);
    }
    walk_diagonals(terms, options, d, m, l, row_begin, row_end, mid, l, bound.data(), kept, stop);
    merge(kept, band);
    return kept;
}

namespace {

/// Window i's distances to the windows ks[0 .. count) in one dimension, summed directly, into
/// out: +inf where either has a missing value; z-normalized, 0 between two constant windows and
/// sqrt(m) from one to another. The others are summed together, so that the kernel runs their
/// sums side by side; `at` and `js` hold count indices, `got` count distances.
void dimension_distances(const series_terms& s, std::uint64_t i, const std::uint64_t* ks,
                         std::uint64_t count, bool normalize, double* out, std::uint64_t* at,
                         std::uint64_t* js, double* got) {
    std::uint64_t summed = 0;
    for (std::uint64_t q = 0; q < count; ++q) {
        const std::uint64_t k = ks[q];
        if (s.missing[i] || s.missing[k]) {
            out[q] = inf;
        } else if (normalize && (s.constant[i] || s.constant[k])) {
            out[q] = s.constant[i] && s.constant[k] ? 0.0 : std::sqrt(static_cast<double>(s.m));
        } else {
            at[summed] = q;
            js[summed++] = k;
        }
    }
    if (summed == 0) return;
    const side w = side_of(s);
    kernels().distances[normalize](w, i, w, js, summed, s.m, got);
    for (std::uint64_t c = 0; c < summed; ++c) {
        out[at[c]] = normalize ? got[c] : unscaled(got[c], s.exponent);
    }
}

/// The d distances x of one pair replaced by the running sums of their ranking, as the walk
/// forms them.
void ranked_sums(const multi_options& o, std::uint64_t d, double* x) {
    for (std::uint64_t t = 0; t < d; ++t) x[t] = std::isinf(x[t]) ? inf : o.discords ? -x[t] : x[t];
    std::sort(x + o.fixed, x + d);
    for (std::uint64_t t = 0; t < d; ++t) {
        const double v = o.discords && x[t] < inf ? -x[t] : x[t];
        x[t] = t == 0 ? v : x[t - 1] + v;
    }
}

}  // namespace

void multi_finish(const double* T, std::uint64_t d, std::uint64_t n, std::uint64_t m,
                  const multi_options& options, const multi_kept& kept, double* distance,
                  std::int64_t* index, base::stop_flag* stop) {
    const std::uint64_t l = n - m + 1;
    const multi_terms terms(T, n, m, options, stop);
    const auto chunks = static_cast<std::uint64_t>(base::task_count());
    base::run_tasks(
        chunks,
        [&](std::uint64_t g, int) {
            // Window i's distinct neighbours ks; entry j's is ks[which[j]] (d: none).
            std::vector<std::uint64_t> ks(d), which(d), at(d), js(d);
            std::vector<double> dist(d * d), got(d), x(d);  // dist[t * count + q]
            for (std::uint64_t i = l * g / chunks; i < l * (g + 1) / chunks; ++i) {
                if (i % 256 == 0 && stop != nullptr && stop->stop_requested()) return;
                std::uint64_t count = 0;
                for (std::uint64_t j = 0; j < d; ++j) {
                    const std::uint64_t e = j * l + i;
                    double v = kept.col_value[e], from = kept.col_index[e];
                    if (walk::replaces(kept.row_value[e], kept.row_index[e], v, from, by_max)) {
                        v = kept.row_value[e];
                        from = kept.row_index[e];
                    }
                    which[j] = d;
                    if (from < 0 || !(v < inf)) continue;
                    const auto k = static_cast<std::uint64_t>(from);
                    which[j] = static_cast<std::uint64_t>(
                        std::find(ks.begin(), ks.begin() + static_cast<std::ptrdiff_t>(count), k) -
                        ks.begin());
                    if (which[j] == count) ks[count++] = k;
                }
                for (std::uint64_t t = 0; t < d; ++t) {
                    dimension_distances(terms.s[t], i, ks.data(), count, options.normalize,
                                        dist.data() + t * count, at.data(), js.data(), got.data());
                }
                for (std::uint64_t q = 0; q < count; ++q) {
                    for (std::uint64_t t = 0; t < d; ++t) x[t] = dist[t * count + q];
                    ranked_sums(options, d, x.data());
                    for (std::uint64_t j = 0; j < d; ++j) {
                        if (which[j] != q) continue;
                        distance[j * l + i] = x[j] / static_cast<double>(j + 1);
                        index[j * l + i] = static_cast<std::int64_t>(ks[q]);
                    }
                }
                for (std::uint64_t j = 0; j < d; ++j) {
                    if (which[j] != d) continue;
                    distance[j * l + i] = inf;
                    index[j * l + i] = -1;
                }
            }
        },
        stop);
}

void multi_selfjoin(const double* T, std::uint64_t d, std::uint64_t n, std::uint64_t m,
                    const multi_options& options, double* distance, std::int64_t* index,
                    base::stop_flag* stop) {
    const multi_kept kept = multi_walk(T, d, n, m, options, 0, n, stop);
    multi_finish(T, d, n, m, options, kept, distance, index, stop);
}

}  // namespace robust
