// The quick pass of a refining self-join (see quick_pass.hpp).
#include "robust/quick_pass.hpp"

#include <algorithm>
#include <vector>

#include "base/random.hpp"
#include "base/tasks.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"
#include "walk/keep.hpp"

namespace robust {

namespace {

/// The least number of blocks in a coarse window: fewer no longer keep a window's shape.
constexpr std::uint64_t least_blocks = 4;

/// Coarse matches per coarse window at most: lists this short are kept sorted by the walk.
constexpr std::uint64_t most_ranks = sorted_list_limit;

/// The ranks the choice of blocks makes room for: finer blocks that leave room for fewer find
/// fewer good neighbours than coarser ones with more matches each.
constexpr std::uint64_t planned_ranks = 16;

/// Pairs a coarse match is planned to cost beyond the r + 1 of its row: what following its
/// best pair along the diagonal takes on a random walk, about.
constexpr std::uint64_t planned_follow = 20;

/// Rows per step along a diagonal, and steps in a row that find no window a better partner
/// before the walk stops.
constexpr std::uint64_t step_rows = 8;
constexpr std::uint64_t idle_steps = 1;

/// Regions around the best pairs found that are compared whole at the end.
constexpr std::uint64_t polished_regions = 32;

/// Coarse windows per task: the walks of a chunk decide where to stop from its own pairs.
constexpr std::uint64_t chunk = 64;

/// Cells of the diagonals [lo, hi) of a pair matrix of l columns, lo < hi <= l.
std::uint64_t cells(std::uint64_t lo, std::uint64_t hi, std::uint64_t l) {
    return (hi - lo) * l - (lo + hi - 1) * (hi - lo) / 2;
}

/// The series cut into blocks of r values from value `phase` on, its coarse windows of
/// q = m / r block means, and the pairs of their join and of one rank of matches.
struct coarse_plan {
    std::uint64_t r = 0, q = 0, phase = 0, values = 0, windows = 0, excl = 0;
    std::uint64_t join_pairs = 0, rank_pairs = 0;
};

coarse_plan plan_coarse(std::uint64_t n, std::uint64_t m, std::uint64_t excl, std::uint64_t r,
                        std::uint64_t phase) {
    coarse_plan p{r, m / r, phase};
    p.values = (n - phase) / r;
    p.windows = p.values >= p.q ? p.values - p.q + 1 : 0;
    p.excl = excl / r;  // coarse windows u, v with |u - v| r > excl
    p.join_pairs = p.excl + 1 < p.windows ? cells(p.excl + 1, p.windows, p.windows) : 0;
    p.rank_pairs = p.windows * (r + 1 + planned_follow);
    return p;
}

/// The finest blocks that leave room for planned_ranks ranks of matches, else for one; 0 when
/// even blocks of m / least_blocks values leave none.
std::uint64_t block_size(std::uint64_t n, std::uint64_t m, std::uint64_t excl,
                         std::uint64_t budget) {
    for (const std::uint64_t ranks : {planned_ranks, std::uint64_t{1}}) {
        for (std::uint64_t r = 2; r <= m / least_blocks; ++r) {
            const coarse_plan p = plan_coarse(n, m, excl, r, 0);
            if (p.join_pairs + ranks * p.rank_pairs <= budget) return r;
        }
    }
    return 0;
}

/// What one thread finds: the pairs kept, and scratch sides that each walk folds into first so
/// that its pairs' own values can be read (back to initial between walks).
struct finder {
    kept left, right, scratch_left, scratch_right;
    std::uint64_t pairs = 0;

    finder(std::uint64_t l, bool normalize)
        : left(l, normalize, true), right(left), scratch_left(left), scratch_right(left) {}

    /// Back to nothing found (the scratch sides are so already).
    void clear(bool normalize) {
        for (kept* side : {&left, &right}) {
            std::fill(side->value.begin(), side->value.end(), walk::initial_value(normalize));
            std::fill(side->index.begin(), side->index.end(), -1.0);
        }
        pairs = 0;
    }

    /// Moves what the scratch sides hold for windows [w0, w1) into the kept sides.
    void take(std::uint64_t w0, std::uint64_t w1, bool normalize) {
        for (auto [from, to] :
             {std::pair{&scratch_left, &left}, std::pair{&scratch_right, &right}}) {
            for (std::uint64_t w = w0; w < w1; ++w) {
                if (walk::replaces(from->value[w], from->index[w], to->value[w], to->index[w],
                                   normalize)) {
                    to->value[w] = from->value[w];
                    to->index[w] = from->index[w];
                }
                from->value[w] = walk::initial_value(normalize);
                from->index[w] = -1.0;
            }
        }
    }
};

/// The neighbourhoods of the best pairs found, compared whole: every pair within r rows and
/// r diagonals of the best pair of each of the polished_regions best windows more than r
/// apart. Where a pattern repeats, the best pair of the region's own coarse match may lie a
/// few diagonals beside the exact one, which the top motif then misses.
void polish_best(const series_terms& s, std::uint64_t excl, bool normalize, std::uint64_t r,
                 kept& left, kept& right, std::uint64_t& pairs, base::stop_flag* stop) {
    const std::uint64_t l = s.l;
    std::vector<std::uint64_t> order;
    for (std::uint64_t w = 0; w < l; ++w) {
        if (left.index[w] >= 0 || right.index[w] >= 0) order.push_back(w);
    }
    const auto best_of = [&](std::uint64_t w) {
        return walk::replaces(left.value[w], left.index[w], right.value[w], right.index[w],
                              normalize)
                   ? std::pair{left.value[w], left.index[w]}
                   : std::pair{right.value[w], right.index[w]};
    };
    // Each region taken leaves out 2 r + 1 windows at most, so the first ones in order of
    // value suffice.
    const std::uint64_t enough =
        std::min<std::uint64_t>(order.size(), polished_regions * (2 * r + 2));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(enough),
                      order.end(), [&](std::uint64_t a, std::uint64_t b) {
                          const auto [va, ia] = best_of(a);
                          const auto [vb, ib] = best_of(b);
                          return walk::better(va, vb, normalize) || (va == vb && a < b);
                      });
    std::vector<std::uint64_t> taken;
    for (std::uint64_t k = 0; k < enough && taken.size() < polished_regions; ++k) {
        const std::uint64_t w = order[k];
        if (std::any_of(taken.begin(), taken.end(),
                        [&](std::uint64_t t) { return (t > w ? t - w : w - t) <= r; })) {
            continue;
        }
        taken.push_back(w);
        const auto partner = static_cast<std::uint64_t>(best_of(w).second);
        const std::uint64_t a = std::min(w, partner), dd = w > partner ? w - partner : partner - w;
        const std::uint64_t lo = std::max(dd > r ? dd - r : 0, excl + 1);
        const std::uint64_t hi = std::min(dd + r + 1, l);
        const std::uint64_t r0 = a > r ? a - r : 0, r1 = std::min(a + r + 1, l);
        if (lo >= hi) continue;
        for (std::uint64_t e = lo; e < hi; ++e) {  // counted first: a stop keeps what it walked
            const std::uint64_t end = std::min(r1, l - e);
            if (end > r0) pairs += end - r0;
        }
        walk(s, s, walk::geometry{l, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)},
             r0, r1, normalize, true, self_targets(left, right), stop);
    }
}

}  // namespace

void quick_pass(const series_terms& s, std::uint64_t excl, bool normalize, std::uint64_t budget,
                std::uint64_t seed, kept& left, kept& right, std::uint64_t& pairs,
                base::stop_flag* stop) {
    const std::uint64_t n = s.n, l = s.l, m = s.m;
    if (walk::row_count(l, excl) == 0) return;
    const std::uint64_t r = block_size(n, m, excl, budget);
    if (r == 0) return;
    std::uint64_t state = seed ^ 0x5EED0F0A11CE5EEDULL;
    const coarse_plan p = plan_coarse(n, m, excl, r, base::next_random(state) % r);
    if (walk::row_count(p.windows, p.excl) == 0) return;

    // The coarse series, and the nearest coarse windows of each coarse window, earlier and
    // later ones together, the nearest first.
    std::vector<double> blocks(p.values);
    for (std::uint64_t t = 0; t < p.values; ++t) {
        const double* v = s.x.data() + p.phase + t * r;
        double sum = 0.0;
        for (std::uint64_t j = 0; j < r; ++j) sum += v[j];
        blocks[t] = sum / static_cast<double>(r);
    }
    const series_terms coarse = make_terms(blocks.data(), p.values, p.q, normalize, stop);
    const std::uint64_t K = std::min<std::uint64_t>(most_ranks, p.windows - p.excl - 1);
    kept_lists earlier, later;
    walk_selfjoin(coarse, p.excl, normalize, K, earlier, later, stop);
    pairs += p.join_pairs;
    std::vector<double> match(p.windows * K);
    {
        std::vector<list_entry> both(2 * K);
        std::vector<double> value(K);
        for (std::uint64_t u = 0; u < p.windows; ++u) {
            double* const ranks = &match[u * K];
            best_of_both(&earlier.value[u * K], &earlier.index[u * K], &later.value[u * K],
                         &later.index[u * K], K, normalize, both.data(), value.data(), ranks);
            // The nearest first, as best_of_both leaves it; the others in order too.
            for (std::uint64_t k = 0; k < K; ++k) both[k] = {value[k], ranks[k]};
            std::sort(both.begin() + 1, both.begin() + static_cast<std::ptrdiff_t>(K),
                      [normalize](const list_entry& a, const list_entry& b) {
                          return ahead(a, b, normalize);
                      });
            for (std::uint64_t k = 0; k < K; ++k) ranks[k] = both[k].index;
        }
    }

    // Each window's best value so far, the sides merged: what a pair must beat to be news.
    std::vector<double> known(l, walk::initial_value(normalize));
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    std::vector<finder> finders;
    const std::uint64_t reach = m;  // further along, a pair shares no value with the one followed
    const std::uint64_t chunks = (p.windows + chunk - 1) / chunk;

    // One coarse match of every coarse window in the chunk: the r + 1 diagonals around it in
    // the row of the window i where the coarse window starts, then the best pair (i, j) along
    // its diagonal both ways while it finds news. `news` holds the best values of the windows
    // the chunk's walks reach, from `known` and the chunk's own pairs, from window `from` on.
    const auto follow_rank = [&](std::uint64_t c, std::uint64_t rank, finder& f) {
        const std::uint64_t u0 = c * chunk, u1 = std::min(u0 + chunk, p.windows);
        const std::uint64_t first = std::min(p.phase + u0 * r, l);
        const std::uint64_t from = first > reach ? first - reach : 0;
        const std::uint64_t to = std::min(p.phase + (u1 - 1) * r + reach + 1, l);
        std::vector<double> news(known.begin() + static_cast<std::ptrdiff_t>(from),
                                 known.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)));
        const auto h = static_cast<std::int64_t>(r / 2);
        const auto x = static_cast<std::int64_t>(excl);
        const auto L = static_cast<std::int64_t>(l);
        for (std::uint64_t u = u0; u < u1; ++u) {
            // The walks here are a few rows each: a look at the clock in every one would cost
            // more than its pairs, so the stop is looked for once per coarse window.
            if (stop != nullptr && stop->stop_requested()) return;
            const std::uint64_t i = p.phase + u * r;
            const double v = match[u * K + rank];
            if (i >= l || v < 0) continue;
            const auto I = static_cast<std::int64_t>(i);
            const std::int64_t d = (static_cast<std::int64_t>(v) - static_cast<std::int64_t>(u)) *
                                   static_cast<std::int64_t>(r);
            // Later windows on the triangle; earlier ones below the zone, where the row folds
            // into the left side and its columns into the right.
            const std::int64_t later_lo = std::max(d - h, x + 1),
                               later_hi = std::min(d + h + 1, L - I);
            const std::int64_t earlier_lo = std::max(d - h, -I),
                               earlier_hi = std::min(d + h + 1, -x);
            for (const bool later_side : {true, false}) {
                const std::int64_t lo = later_side ? later_lo : earlier_lo;
                const std::int64_t hi = later_side ? later_hi : earlier_hi;
                if (lo >= hi) continue;
                walk(s, s, walk::geometry{l, lo, hi}, i, i + 1, normalize, true,
                     later_side ? self_targets(f.scratch_left, f.scratch_right)
                                : self_targets(f.scratch_right, f.scratch_left),
                     nullptr);
                f.pairs += static_cast<std::uint64_t>(hi - lo);
            }
            // The row's best pair, either side.
            double best = f.scratch_right.value[i], partner = f.scratch_right.index[i];
            if (walk::replaces(f.scratch_left.value[i], f.scratch_left.index[i], best, partner,
                               normalize)) {
                best = f.scratch_left.value[i];
                partner = f.scratch_left.index[i];
            }
            for (const bool later_side : {true, false}) {
                const std::int64_t lo = later_side ? later_lo : earlier_lo;
                const std::int64_t hi = later_side ? later_hi : earlier_hi;
                if (lo < hi)
                    f.take(static_cast<std::uint64_t>(I + lo), static_cast<std::uint64_t>(I + hi),
                           normalize);
            }
            f.take(i, i + 1, normalize);
            if (partner < 0) continue;
            news[i - from] = walk::keep(news[i - from], best, normalize);

            // Along the diagonal: rows a of the pairs (a, a + dd), window i's side `own`.
            const auto j = static_cast<std::uint64_t>(partner);
            const std::uint64_t a = std::min(i, j), dd = i > j ? i - j : j - i;
            const bool i_is_row = i < j;
            const walk::geometry diagonal{l, static_cast<std::int64_t>(dd),
                                          static_cast<std::int64_t>(dd) + 1};
            // Rows [row_begin, row_end) of the diagonal; whether they found news behind row a
            // and ahead of it.
            const auto step = [&](std::uint64_t row_begin, std::uint64_t row_end) {
                walk(s, s, diagonal, row_begin, row_end, normalize, true,
                     self_targets(f.scratch_left, f.scratch_right), nullptr);
                f.pairs += row_end - row_begin;
                bool found[2] = {false, false};  // behind, ahead
                for (std::uint64_t row = row_begin; row < row_end; ++row) {
                    const double value = f.scratch_right.value[row];
                    double& own = news[(i_is_row ? row : row + dd) - from];
                    found[row > a] = found[row > a] || walk::better(value, own, normalize);
                    own = walk::keep(own, value, normalize);
                }
                f.take(row_begin, row_end, normalize);
                f.take(row_begin + dd, row_end + dd, normalize);
                return std::pair{found[0], found[1]};
            };
            // The first step both ways in one walk (row a's pair again), then each way on its
            // own while it finds news.
            const std::uint64_t last = std::min(a + reach, l - 1 - dd);  // the last row ahead
            const std::uint64_t farthest = a > reach ? a - reach : 0;    // the first row behind
            const std::uint64_t back = a - std::min(step_rows, a - farthest);
            const std::uint64_t ahead = std::min(a + step_rows, last);
            const auto [behind_news, ahead_news] = step(back, ahead + 1);
            for (std::uint64_t row = ahead + 1, idle = ahead_news ? 0 : idle_steps;
                 row <= last && idle < idle_steps;) {
                const std::uint64_t end = std::min(row + step_rows, last + 1);
                idle = step(row, end).second ? 0 : idle + 1;
                row = end;
            }
            for (std::uint64_t row = back, idle = behind_news ? 0 : idle_steps;
                 row > farthest && idle < idle_steps;) {
                const std::uint64_t begin = row - std::min(step_rows, row - farthest);
                idle = step(begin, row).first ? 0 : idle + 1;
                row = begin;
            }
        }
    };

    const auto keep_what_was_found = [&] {
        for (finder& f : finders) {
            left.merge(f.left, normalize);
            right.merge(f.right, normalize);
            pairs += f.pairs;
        }
    };
    std::uint64_t spent = p.join_pairs;
    for (std::uint64_t rank = 0; rank < K; ++rank) {
        if (rank == 0) {
            finders.assign(slots, finder(l, normalize));
        } else {
            for (finder& f : finders) f.clear(normalize);
        }
        try {
            base::run_tasks(
                chunks,
                [&](std::uint64_t c, int slot) {
                    follow_rank(c, rank, finders[static_cast<std::uint64_t>(slot)]);
                },
                stop, base::schedule::dynamic);
        } catch (const base::interrupted&) {
            keep_what_was_found();
            throw;
        }
        std::uint64_t cost = 0;
        for (const finder& f : finders) cost += f.pairs;
        keep_what_was_found();
        spent += cost;
        // The next rank, if its cost (about this one's) fits.
        if (spent + cost > budget) break;
        for (std::uint64_t w = 0; w < l; ++w) {
            known[w] = walk::keep(left.value[w], right.value[w], normalize);
        }
    }
    polish_best(s, excl, normalize, r, left, right, pairs, stop);
}

}  // namespace robust
