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
#include "robust/joins.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/tasks.hpp"
#include "robust/finish.hpp"
#include "robust/kept.hpp"
#include "robust/walks.hpp"

namespace robust {

void selfjoin(const double* T, std::uint64_t n, std::uint64_t m, const join_options& options,
              const profile_out& out, base::stop_flag* stop) {
    const bool normalize = options.normalize, indexed = out.index != nullptr;
    const series_terms s = make_terms(T, n, m, normalize, stop, 0, own_exponent, options.flat);
    if (options.k > 1) {
        kept_lists left, right;
        walk_selfjoin(s, options.exclusion, normalize, options.k, left, right, stop);
        finish_selfjoin_lists(s, options.exclusion, normalize, left, right, out, stop);
        return;
    }
    // Without indices, the pairs near zero are kept for the finish to sum again.
    kept left(s.l, normalize, indexed, !indexed), right(indexed ? s.l : 0, normalize, indexed);
    walk_selfjoin(s, options.exclusion, normalize, left, right, stop);
    finish_selfjoin(s, options.exclusion, normalize, left, right, out, stop);
}

void selfjoin_batch(const double* T, std::uint64_t batch, std::uint64_t n, std::uint64_t m,
                    const join_options& options, const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = n - m + 1, k = options.k;
    const bool normalize = options.normalize, indexed = out.index != nullptr;
    const auto at = [l](auto* p, std::uint64_t b) { return p == nullptr ? p : p + b * l; };
    base::run_contiguous(
        batch,
        [&](std::uint64_t b) {
            const series_terms s = make_terms(T + b * n, n, m, normalize, stop, 0, own_exponent,
                                              options.flat ? options.flat + b * l : nullptr);
            if (k > 1) {
                std::vector<list_buffers> lefts, rights;
                lefts.emplace_back(l, k, normalize);
                rights.emplace_back(l, k, normalize);
                walk_grid(s, s, walk::triangle(l, options.exclusion), 0,
                          walk::row_count(l, options.exclusion), normalize,
                          targets_of(lefts[0], &rights[0]), stop);
                const kept_lists left = settled(lefts, l, k, normalize, nullptr);
                const kept_lists right = settled(rights, l, k, normalize, nullptr);
                const profile_out own{out.distance + b * l * k,  out.index + b * l * k,
                                      at(out.left_distance, b),  at(out.left_index, b),
                                      at(out.right_distance, b), at(out.right_index, b)};
                finish_selfjoin_lists(s, options.exclusion, normalize, left, right, own, nullptr);
                return;
            }
            kept left(l, normalize, indexed, !indexed), right(indexed ? l : 0, normalize, indexed);
            walk_grid(s, s, walk::triangle(s.l, options.exclusion), 0,
                      walk::row_count(s.l, options.exclusion), normalize, true,
                      self_targets(left, indexed ? right : left), stop);
            const profile_out own{at(out.distance, b),       at(out.index, b),
                                  at(out.left_distance, b),  at(out.left_index, b),
                                  at(out.right_distance, b), at(out.right_index, b)};
            finish_selfjoin(s, options.exclusion, normalize, left, right, own, nullptr);
        },
        stop);
}

void abjoin(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2, std::uint64_t m,
            const ab_options& options, const profile_out& out, base::stop_flag* stop) {
    const bool normalize = options.normalize, indexed = out.index != nullptr;
    const std::uint64_t k = options.k;
    const auto terms = ab_terms(T1, n1, T2, n2, m, normalize, stop, options.flat_a, options.flat_b);
    const series_terms &a = terms.first, &b = terms.second;
    const std::uint64_t l1 = a.l, l2 = b.l, G = seed_grid(m);
    const std::uint64_t blocks = (l2 + G - 1) / G;
    const walk::geometry g = walk::rectangle(l1);

    // With an exclusion zone, the pairs on either side of it: both parts hold whole diagonals,
    // so each pair gets the value it gets without the zone. The part above the zone first, so
    // every column still receives its rows in increasing order.
    std::vector<walk::geometry> parts{walk::rectangle(l1)};
    if (options.exclusion >= 0) {
        parts = {{l1, options.exclusion + 1, std::numeric_limits<std::int64_t>::max()},
                 {l1, std::numeric_limits<std::int64_t>::min(), -options.exclusion}};
    }
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    if (k > 1) {
        // Private lists per thread, made by the threads that use them.
        std::vector<list_buffers> lists(slots);
        base::run_tasks(
            blocks,
            [&](std::uint64_t blk, int slot) {
                list_buffers& own = lists[static_cast<std::uint64_t>(slot)];
                if (own.size() != l1) own = list_buffers(l1, k, normalize);
                const std::uint64_t r = blk * G;
                walk(b, a, g, r, r + G < l2 ? r + G : l2, normalize, targets_of(own, nullptr),
                     stop);
            },
            stop, base::schedule::dynamic);
        finish_abjoin_lists(a, b, normalize, settled(lists, l1, k, normalize, stop), out, stop);
        return;
    }
    std::vector<kept> best(slots, kept(l1, normalize, indexed, !indexed));
    base::run_tasks(
        blocks,
        [&](std::uint64_t blk, int slot) {
            kept& own = best[static_cast<std::uint64_t>(slot)];
            const std::uint64_t r = blk * G;
            const fold_targets targets{own.value.data(),
                                       indexed ? own.index.data() : nullptr,
                                       nullptr,
                                       nullptr,
                                       indexed ? nullptr : own.near_value.data(),
                                       indexed ? nullptr : own.near_index.data()};
            for (const walk::geometry& part : parts) {
                walk(b, a, part, r, r + G < l2 ? r + G : l2, normalize, false, targets, stop);
            }
        },
        stop, base::schedule::dynamic);
    for (std::uint64_t u = 1; u < slots; ++u) best[0].merge(best[u], normalize);

    finish_abjoin(a, b, normalize, best[0], out, stop, options.exclusion);
}

void sliding_dot(const double* T, std::uint64_t n, const double* Q, std::uint64_t m, double* out,
                 base::stop_flag* stop) {
    // Chunks of windows: every thread busy, and a stop seen between chunks, which hold fewer
    // windows the longer the query (but at least a tile's worth).
    const std::uint64_t l = n - m + 1;
    const std::uint64_t chunk =
        std::clamp<std::uint64_t>(16 * base::stop_flag::poll_work / m, column_tile, 1 << 14);
    base::run_tasks((l + chunk - 1) / chunk,
                    [&](std::uint64_t g, int) {
                        if (stop != nullptr && stop->stop_requested()) return;
                        const std::uint64_t begin = g * chunk,
                                            end = begin + chunk < l ? begin + chunk : l;
                        kernels().sliding_dot(T + begin, Q, end - begin + m - 1, m, out + begin);
                    },
                    stop, base::schedule::dynamic);
}

}  // namespace robust
