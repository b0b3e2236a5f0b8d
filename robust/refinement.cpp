// A self-join that refines (see refinement.hpp).
#include "robust/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/tasks.hpp"
#include "robust/finish.hpp"
#include "robust/joins.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"

namespace robust {

namespace {

/// Diagonals per band: a few hundred bands, so that a stop anywhere leaves diagonals from
/// all over the triangle, each reaching every window; at least a few dozen diagonals per band,
/// so that the walk's rows stay long enough to run at speed.
std::uint64_t band_width(std::uint64_t diagonals) {
    return std::clamp<std::uint64_t>(diagonals / 256, 16, 4 * walk::column_tile);
}

/// The random numbers of the order: splitmix64, the same sequence on every platform.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/// Cells of the diagonals [lo, hi) of a pair matrix of l columns, lo < hi <= l.
std::uint64_t cells(std::uint64_t lo, std::uint64_t hi, std::uint64_t l) {
    return (hi - lo) * l - (lo + hi - 1) * (hi - lo) / 2;
}

/// Cells of the diagonals [lo, hi) of a pair matrix of `cols` columns in rows [r0, r1).
std::uint64_t band_cells(std::int64_t lo, std::int64_t hi, std::uint64_t r0, std::uint64_t r1,
                         std::uint64_t cols) {
    std::uint64_t count = 0;
    const auto c = static_cast<std::int64_t>(cols);
    for (std::int64_t d = lo; d < hi; ++d) {
        // Row j holds the cell of diagonal d when 0 <= j + d < cols.
        const std::uint64_t begin = d < 0 ? std::max(r0, static_cast<std::uint64_t>(-d)) : r0;
        const std::uint64_t end = d < c ? std::min(r1, static_cast<std::uint64_t>(c - d)) : 0;
        if (end > begin) count += end - begin;
    }
    return count;
}

/// Pieces per band: a run stops within a small share of the pairs of its goal.
constexpr std::uint64_t pieces_per_band = 16;

/// Neighbours per window taken from the coarse join: its nearest later and nearest earlier one
/// (the nearest coarse match is often only near the best one; two chances find it more often).
constexpr std::uint64_t coarse_neighbours = 2;

/// The least number of blocks in a coarse window: fewer no longer keep a window's shape.
constexpr std::uint64_t least_blocks = 4;

/// The quick pass's plan: the series cut into blocks of r values from value `phase` on, its
/// coarse windows of q = m / r block means, and the pairs that costs.
struct coarse_plan {
    std::uint64_t r = 0, q = 0, phase = 0, values = 0, windows = 0, excl = 0;
    std::uint64_t pairs = 0;  // of the coarse join, and about the walks it leads to
};

coarse_plan plan_coarse(std::uint64_t n, std::uint64_t m, std::uint64_t excl, std::uint64_t r,
                        std::uint64_t phase) {
    coarse_plan p{r, m / r, phase};
    p.values = (n - phase) / r;
    p.windows = p.values >= p.q ? p.values - p.q + 1 : 0;
    p.excl = excl / r;  // coarse windows u, v with |u - v| r > excl
    const std::uint64_t l = n - m + 1;
    const std::uint64_t joined =
        p.excl + 1 < p.windows ? cells(p.excl + 1, p.windows, p.windows) : 0;
    // Each coarse pair's band: r + 1 diagonals over 2 r + 1 rows, for every coarse window's
    // neighbours.
    p.pairs = joined + coarse_neighbours * (2 * r + 1) * (r + 1) * (l / r + 1);
    return p;
}

/// The quick pass's walks: bands of a self-join folded into each thread's own sides, with the
/// pairs each thread walked, all merged into the refinement's quick sides when the walks end
/// or stop.
struct quick_walks {
    const series_terms& s;
    bool normalize;
    std::vector<kept> lefts, rights;
    std::vector<std::uint64_t> walked;

    quick_walks(const series_terms& s, bool normalize)
        : s(s),
          normalize(normalize),
          lefts(static_cast<std::uint64_t>(base::task_count()), kept(s.l, normalize, true)),
          rights(lefts),
          walked(lefts.size(), 0) {}

    /// Rows [row_begin, row_end) on diagonals [lo, hi), into thread u's sides.
    void walk_band(std::uint64_t u, std::int64_t lo, std::int64_t hi, std::uint64_t row_begin,
                   std::uint64_t row_end, base::stop_flag* stop) {
        walk(s, s, walk::geometry{s.l, lo, hi}, row_begin, row_end, normalize, true,
             self_targets(lefts[u], rights[u]), stop);
        walked[u] += band_cells(lo, hi, row_begin, row_end, s.l);
    }

    /// What every thread found, merged into `left` and `right`, its pairs added to `pairs`.
    void keep(kept& left, kept& right, std::uint64_t& pairs) const {
        for (std::uint64_t u = 0; u < lefts.size(); ++u) {
            left.merge(lefts[u], normalize);
            right.merge(rights[u], normalize);
            pairs += walked[u];
        }
    }
};

}  // namespace

refinement::refinement(const double* T, std::uint64_t n, std::uint64_t m,
                       const join_options& options, std::uint64_t seed)
    : s_(make_terms(T, n, m, options.normalize)), options_(options), seed_(seed) {
    const std::uint64_t l = s_.l;
    left_ = kept(l, options.normalize, true);
    right_ = left_;
    quick_left_ = left_;
    quick_right_ = left_;
    cut(static_cast<std::int64_t>(options.exclusion) + 1, static_cast<std::int64_t>(l), l);
}

refinement::refinement(const double* T1, std::uint64_t n1, const double* T2, std::uint64_t n2,
                       std::uint64_t m, bool normalize, std::uint64_t seed)
    : options_{normalize}, seed_(seed) {
    const auto [e1, e2] = join_exponents(T1, n1, T2, n2, normalize);
    s_ = make_terms(T1, n1, m, normalize, nullptr, 0, e1);
    rows_ = make_terms(T2, n2, m, normalize, nullptr, 0, e2);
    left_ = kept(s_.l, normalize, true);
    right_ = left_;  // the walks fold columns alone; the sides merge as a self-join's do
    cut(-static_cast<std::int64_t>(rows_.l) + 1, static_cast<std::int64_t>(s_.l), rows_.l);
}

void refinement::cut(std::int64_t d_lo, std::int64_t d_hi, std::uint64_t rows) {
    // Each band cut into pieces of whole seeding-grid blocks of rows: walked in any order,
    // its cells get the bits of the band walked at once.
    const std::uint64_t cols = s_.l, G = seed_grid(s_.m);
    const auto B = static_cast<std::int64_t>(band_width(static_cast<std::uint64_t>(d_hi - d_lo)));
    for (std::int64_t lo = d_lo; lo < d_hi; lo += B) {
        const std::int64_t hi = std::min(lo + B, d_hi);
        // Rows j with a column j + d in [0, cols) for some d in [lo, hi).
        const std::uint64_t first = hi <= 0 ? static_cast<std::uint64_t>(1 - hi) : 0;
        const std::uint64_t last =
            std::min(rows, static_cast<std::uint64_t>(static_cast<std::int64_t>(cols) - lo));
        const std::uint64_t begin = first - first % G;
        const std::uint64_t chunk =
            std::max<std::uint64_t>(
                1, (last - begin + pieces_per_band * G - 1) / (pieces_per_band * G)) *
            G;
        for (std::uint64_t r0 = begin; r0 < last; r0 += chunk) {
            const std::uint64_t r1 = std::min(r0 + chunk, last);
            const std::uint64_t count = band_cells(lo, hi, r0, r1, cols);
            order_.push_back({r0, r1, lo, hi, count});
            pairs_ += count;
        }
    }
    std::uint64_t state = seed_;
    for (std::uint64_t i = order_.size(); i > 1; --i) {
        std::swap(order_[i - 1], order_[next_random(state) % i]);
    }
}

void refinement::quick_pass(std::uint64_t budget, base::stop_flag* stop) {
    const std::uint64_t n = s_.n, l = s_.l, m = s_.m, excl = options_.exclusion;
    if (ab() || walk::row_count(l, excl) == 0) return;
    const bool normalize = options_.normalize;
    // The finest blocks whose join fits the budget: a coarse join costs about 1 / r^2 of the
    // whole one.
    std::uint64_t r = 2;
    while (r <= m / least_blocks && plan_coarse(n, m, excl, r, 0).pairs > budget) ++r;
    if (r > m / least_blocks) return;
    std::uint64_t state = seed_ ^ 0x5EED0F0A11CE5EEDULL;
    const coarse_plan p = plan_coarse(n, m, excl, r, next_random(state) % r);
    if (walk::row_count(p.windows, p.excl) == 0) return;

    // The coarse series: block means, and the nearest coarse windows of every coarse window.
    std::vector<double> blocks(p.values);
    for (std::uint64_t t = 0; t < p.values; ++t) {
        const double* v = s_.x.data() + p.phase + t * r;
        double sum = 0.0;
        for (std::uint64_t j = 0; j < r; ++j) sum += v[j];
        blocks[t] = sum / static_cast<double>(r);
    }
    const series_terms coarse = make_terms(blocks.data(), p.values, p.q, normalize, stop);
    kept earlier(p.windows, normalize, true), later = earlier;
    walk_selfjoin(coarse, p.excl, normalize, earlier, later, stop);
    quick_pairs_ += cells(p.excl + 1, p.windows, p.windows);
    const auto neighbour = [&](std::uint64_t u, std::uint64_t e) {
        return static_cast<std::int64_t>((e == 0 ? later : earlier).index[u]);
    };

    // Each coarse pair's band in the upper triangle: the diagonals within r / 2 of its own (a
    // pair at another phase lies on one of them), over r rows either way. Coarse windows in a
    // row often name neighbours along one diagonal: their bands join into one walk while they
    // overlap and span at most 2 r + 1 diagonals. Runs are cut at fixed chunks of coarse
    // windows, so the walks are the same on any number of threads.
    quick_walks found(s_, normalize);
    struct band {
        std::uint64_t row_begin = 0, row_end = 0, lo = 0, hi = 0;  // empty while hi == 0
    };
    const auto walk_band = [&](const band& b, std::uint64_t w) {
        const std::uint64_t row_end = std::min(b.row_end, l - b.lo);
        if (b.hi == 0 || b.row_begin >= row_end) return;
        found.walk_band(w, static_cast<std::int64_t>(b.lo), static_cast<std::int64_t>(b.hi),
                        b.row_begin, row_end, stop);
    };
    const std::uint64_t chunk = 64, chunks = (p.windows + chunk - 1) / chunk;
    try {
        base::run_tasks(
            chunks,
            [&](std::uint64_t c, int slot) {
                const auto w = static_cast<std::uint64_t>(slot);
                for (std::uint64_t e = 0; e < coarse_neighbours; ++e) {
                    band run;
                    for (std::uint64_t u = c * chunk; u < std::min((c + 1) * chunk, p.windows);
                         ++u) {
                        const std::int64_t v = neighbour(u, e);
                        // A pair that is each window's nearest on its side is walked once,
                        // from the earlier window.
                        if (v < 0 || (e == 1 && neighbour(static_cast<std::uint64_t>(v), 0) ==
                                                    static_cast<std::int64_t>(u))) {
                            continue;
                        }
                        const std::uint64_t i = p.phase + u * r,
                                            k = p.phase + static_cast<std::uint64_t>(v) * r;
                        if (i >= l || k >= l) continue;
                        const std::uint64_t row = std::min(i, k), d = k > i ? k - i : i - k;
                        band next{row > r ? row - r : 0, row + r + 1,
                                  std::max(excl + 1, d > r / 2 ? d - r / 2 : 0),
                                  std::min(d + r / 2 + 1, l)};
                        if (next.lo >= next.hi) continue;
                        const band joined{std::min(run.row_begin, next.row_begin),
                                          std::max(run.row_end, next.row_end),
                                          std::min(run.lo, next.lo), std::max(run.hi, next.hi)};
                        if (run.hi != 0 && next.row_begin <= run.row_end &&
                            run.row_begin <= next.row_end && joined.hi - joined.lo <= 2 * r + 1) {
                            run = joined;
                        } else {
                            walk_band(run, w);
                            run = next;
                        }
                    }
                    walk_band(run, w);
                }
            },
            stop, base::schedule::dynamic);
    } catch (const base::interrupted&) {
        found.keep(quick_left_, quick_right_, quick_pairs_);
        throw;
    }
    found.keep(quick_left_, quick_right_, quick_pairs_);
}

namespace {

/// Windows per task of try_candidates: runs of windows are cut at these chunks, so the walks
/// are the same on any number of threads.
constexpr std::uint64_t candidate_chunk = 4096;

}  // namespace

void refinement::try_candidates(const std::int64_t* candidates, std::uint64_t lists,
                                std::uint64_t width, std::uint64_t reach, base::stop_flag* stop) {
    const std::uint64_t l = s_.l, excl = options_.exclusion;
    if (ab() || lists == 0 || walk::row_count(l, excl) == 0) return;
    const bool normalize = options_.normalize;
    const auto L = static_cast<std::int64_t>(l), R = static_cast<std::int64_t>(reach);
    const auto W = static_cast<std::int64_t>(std::max<std::uint64_t>(width, 1));
    const auto X = static_cast<std::int64_t>(excl);
    // Window i's candidate in list c as its offset k - i, 0 for none or for one that an earlier
    // list already gives window i.
    const auto offset = [&](std::uint64_t c, std::uint64_t i) {
        const auto own = [&](std::uint64_t list) -> std::int64_t {
            const std::int64_t k = candidates[list * l + i];
            if (k < 0 || k >= L) return 0;
            const std::int64_t d = k - static_cast<std::int64_t>(i);
            return (d < 0 ? -d : d) > X ? d : 0;
        };
        const std::int64_t d = own(c);
        for (std::uint64_t e = 0; e < c && d != 0; ++e) {
            if (own(e) == d) return std::int64_t{0};
        }
        return d;
    };
    quick_walks found(s_, normalize);
    // Windows [i, e) whose candidates lie on one side of them, on diagonals that fit in a band
    // of `width`: walked as that band over the rows of their pairs, and `reach` rows more at
    // both ends (the neighbour of window i + 1 is often the neighbour of window i shifted by
    // one, so a band along a good pair finds more).
    const auto walk_run = [&](std::int64_t i, std::int64_t e, std::int64_t d_min,
                              std::int64_t d_max, std::uint64_t u) {
        // A pair (w, w + d) is row w on diagonal d, or, for d < 0, row w + d on diagonal -d.
        const bool later = d_min > 0;
        const std::int64_t a_min = later ? d_min : -d_max, a_max = later ? d_max : -d_min;
        const std::int64_t lo = std::max(X + 1, (a_min + a_max + 1) / 2 - W / 2);
        const std::int64_t hi = std::min(std::max(lo + W, a_max + 1), L);
        const std::int64_t r0 = std::max<std::int64_t>((later ? i : i + d_min) - R, 0);
        const std::int64_t r1 = std::min((later ? e : e - 1 + d_max + 1) + R, L - lo);
        if (r0 >= r1 || lo >= hi) return;
        found.walk_band(u, lo, hi, static_cast<std::uint64_t>(r0), static_cast<std::uint64_t>(r1),
                        nullptr);
    };
    try {
        base::run_tasks((l + candidate_chunk - 1) / candidate_chunk,
                        [&](std::uint64_t g, int slot) {
                            const auto u = static_cast<std::uint64_t>(slot);
                            const std::uint64_t w0 = g * candidate_chunk;
                            const std::uint64_t w1 = std::min(w0 + candidate_chunk, l);
                            for (std::uint64_t c = 0; c < lists; ++c) {
                                for (std::uint64_t i = w0; i < w1;) {
                                    const std::int64_t d = offset(c, i);
                                    std::uint64_t e = i + 1;
                                    if (d == 0) {
                                        i = e;
                                        continue;
                                    }
                                    std::int64_t d_min = d, d_max = d;
                                    for (; e < w1; ++e) {
                                        const std::int64_t next = offset(c, e);
                                        if (next == 0 || (next > 0) != (d > 0) ||
                                            std::max(d_max, next) - std::min(d_min, next) >= W) {
                                            break;
                                        }
                                        d_min = std::min(d_min, next);
                                        d_max = std::max(d_max, next);
                                    }
                                    walk_run(static_cast<std::int64_t>(i),
                                             static_cast<std::int64_t>(e), d_min, d_max, u);
                                    if (stop != nullptr && stop->stop_requested()) return;
                                    i = e;
                                }
                            }
                        },
                        stop, base::schedule::dynamic);
    } catch (const base::interrupted&) {
        found.keep(quick_left_, quick_right_, quick_pairs_);
        throw;
    }
    found.keep(quick_left_, quick_right_, quick_pairs_);
}

void refinement::run(std::uint64_t count, base::stop_flag* stop) {
    count = std::min(count, order_.size() - next_);
    if (count == 0) return;
    const bool normalize = options_.normalize;
    const std::uint64_t l = s_.l;
    const auto slots = static_cast<std::uint64_t>(base::task_count());
    std::vector<kept> lefts(slots, kept(l, normalize, true)), rights = lefts;
    std::vector<unsigned char> finished(count, 0);
    const auto keep_what_was_walked = [&] {
        for (std::uint64_t u = 0; u < slots; ++u) {
            left_.merge(lefts[u], normalize);
            right_.merge(rights[u], normalize);
        }
        // The finished pieces move to the front of this run's part of the order.
        const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(next_);
        std::vector<piece> done, rest;
        for (std::uint64_t g = 0; g < count; ++g) {
            (finished[g] ? done : rest).push_back(begin[static_cast<std::ptrdiff_t>(g)]);
        }
        std::copy(done.begin(), done.end(), begin);
        std::copy(rest.begin(), rest.end(), begin + static_cast<std::ptrdiff_t>(done.size()));
        for (const piece& p : done) pairs_done_ += p.pairs;
        next_ += done.size();
    };
    try {
        base::run_tasks(
            count,
            [&](std::uint64_t g, int slot) {
                const piece& p = order_[next_ + g];
                const auto u = static_cast<std::uint64_t>(slot);
                const walk::geometry band{l, p.diag_lo, p.diag_hi};
                if (ab()) {
                    const fold_targets columns{lefts[u].value.data(), lefts[u].index.data(),
                                               nullptr, nullptr};
                    walk_grid(rows_, s_, band, p.row_begin, p.row_end, normalize, false, columns,
                              stop);
                } else {
                    walk_grid(s_, s_, band, p.row_begin, p.row_end, normalize, true,
                              self_targets(lefts[u], rights[u]), stop);
                }
                if (stop == nullptr || !stop->stopped()) finished[g] = 1;
            },
            stop, base::schedule::dynamic);
    } catch (const base::interrupted&) {
        keep_what_was_walked();
        throw;
    }
    keep_what_was_walked();
}

namespace {

/// Windows per block of the farthest-window search: the worst entry of each block is kept, so
/// a search reads the blocks' worst entries and one block, and a change touches its blocks.
constexpr std::uint64_t search_block = 256;

/// Columns of a row compared at once before the row's window is checked again.
constexpr std::uint64_t row_chunk = 512;

/// The windows' best values so far, merged from every side, and the worst of each block: where
/// the window farthest from its neighbour is found without reading every window each time.
class farthest_search {
  public:
    farthest_search(std::vector<const kept*> sides, const series_terms& s, bool normalize)
        : sides_(std::move(sides)),
          s_(s),
          normalize_(normalize),
          best_(s.l),
          worst_((s.l + search_block - 1) / search_block) {
        update(0, s.l);
    }

    /// Reads windows [a, b) from the sides again.
    void update(std::uint64_t a, std::uint64_t b) {
        for (std::uint64_t w = a; w < b; ++w) {
            double v = walk::initial_value(normalize_);
            if (s_.missing[w] || (normalize_ && s_.constant[w])) {
                v = walk::initial_value(!normalize_);  // never the farthest
            } else {
                for (const kept* side : sides_) v = walk::keep(v, side->value[w], normalize_);
            }
            best_[w] = v;
        }
        for (std::uint64_t g = a / search_block; g * search_block < b; ++g) {
            worst_[g] = worst_in(g * search_block, std::min((g + 1) * search_block, s_.l), s_.l);
        }
    }

    /// The farthest window (the worst best value, the lowest index on a tie; l for none), and
    /// in `runner_up` the worst value of the others (initial_value(!normalize) for none).
    std::uint64_t farthest(double& runner_up) const {
        const std::uint64_t l = s_.l;
        std::uint64_t far = l;
        for (const std::uint64_t w : worst_) far = worse_of(far, w);
        runner_up = walk::initial_value(!normalize_);
        if (far == l || !eligible(far)) return l;
        const std::uint64_t g = far / search_block;
        for (std::uint64_t h = 0; h < worst_.size(); ++h) {
            const std::uint64_t w =
                h != g ? worst_[h]
                       : worse_of(worst_in(g * search_block, far, l),
                                  worst_in(far + 1, std::min((g + 1) * search_block, l), l));
            if (w < l && walk::better(runner_up, best_[w], normalize_)) runner_up = best_[w];
        }
        return far;
    }

    double value(std::uint64_t w) const { return best_[w]; }

    /// Where window w's nearest neighbour may be: the best neighbour found so far of w or of the
    /// window on either side of it (the best of the three), shifted to w; -1 for none.
    std::int64_t hinted_neighbour(std::uint64_t w) const {
        double value = walk::initial_value(normalize_), index = -1.0;
        std::int64_t shift = 0;
        for (std::uint64_t v = w > 0 ? w - 1 : 0; v <= w + 1 && v < s_.l; ++v) {
            for (const kept* side : sides_) {
                if (walk::replaces(side->value[v], side->index[v], value, index, normalize_)) {
                    value = side->value[v];
                    index = side->index[v];
                    shift = static_cast<std::int64_t>(w) - static_cast<std::int64_t>(v);
                }
            }
        }
        if (index < 0) return -1;
        const std::int64_t k = static_cast<std::int64_t>(index) + shift;
        return k < 0 || k >= static_cast<std::int64_t>(s_.l) ? -1 : k;
    }

  private:
    bool eligible(std::uint64_t w) const {
        return !s_.missing[w] && !(normalize_ && s_.constant[w]);
    }
    /// The worse of two windows (l for none), the lower on a tie.
    std::uint64_t worse_of(std::uint64_t a, std::uint64_t b) const {
        const std::uint64_t l = s_.l;
        if (a == l) return b;
        if (b == l) return a;
        if (walk::better(best_[a], best_[b], normalize_)) return b;
        if (walk::better(best_[b], best_[a], normalize_)) return a;
        return std::min(a, b);
    }
    /// The worst window of [a, b) (`none` if empty): windows that are neither hold the best
    /// value there is, so they are the worst only when every window is one.
    std::uint64_t worst_in(std::uint64_t a, std::uint64_t b, std::uint64_t none) const {
        if (a >= b) return none;
        std::uint64_t w = a;
        for (std::uint64_t k = a + 1; k < b; ++k) {
            if (walk::better(best_[w], best_[k], normalize_)) w = k;
        }
        return w;
    }

    std::vector<const kept*> sides_;
    const series_terms& s_;
    bool normalize_;
    std::vector<double> best_;
    std::vector<std::uint64_t> worst_;  // per block, its worst window (l for none)
};

}  // namespace

bool refinement::settle_farthest(std::uint64_t pairs, base::stop_flag* stop) {
    const std::uint64_t l = s_.l, excl = options_.exclusion;
    const bool normalize = options_.normalize;
    if (ab() || walk::row_count(l, excl) == 0) return false;
    const std::uint64_t chunks = (l + row_chunk - 1) / row_chunk;
    if (rows_compared_.empty()) rows_compared_.assign(l, row_progress{});
    farthest_search search({&left_, &right_, &quick_left_, &quick_right_}, s_, normalize);
    std::uint64_t spent = 0;
    for (;;) {
        double runner_up = 0.0;
        const std::uint64_t far = search.farthest(runner_up);
        if (far == l) return false;
        if (rows_compared_[far].done == chunks) return true;
        // Its row a chunk of columns at a time, until the row is whole or the window is nearer a
        // neighbour than another window is: then it is not the farthest, and most windows that
        // seem far are found so within a few chunks. Far windows come in runs, and the neighbour
        // of window i + 1 is often that of window i shifted by one: the row starts at the chunk
        // where the best neighbour of the window or of either next to it points, shifted.
        // Later windows on the triangle, earlier ones below the zone (a row there folds into
        // the left side, its columns into the right).
        row_progress& row = rows_compared_[far];
        if (row.done == 0) {
            const std::int64_t k = search.hinted_neighbour(far);
            row.first =
                static_cast<std::uint32_t>(k < 0 ? 0 : static_cast<std::uint64_t>(k) / row_chunk);
        }
        const auto f = static_cast<std::int64_t>(far);
        std::uint32_t& done = row.done;
        while (done < chunks && !walk::better(search.value(far), runner_up, normalize)) {
            if (spent >= pairs) return false;
            // Chunks around the first one, after it and before it in turn.
            const std::uint64_t step = (done + 1) / 2;
            const std::uint64_t c =
                (done % 2 == 1 ? row.first + step : row.first + chunks - step % chunks) % chunks;
            const std::uint64_t k0 = c * row_chunk, k1 = std::min(k0 + row_chunk, l);
            const std::uint64_t e = std::min(k1, walk::earlier_end(far, excl));
            const std::uint64_t b = std::max(k0, walk::later_begin(far, excl, l));
            if (b < k1) {
                walk(s_, s_,
                     walk::geometry{l, static_cast<std::int64_t>(b) - f,
                                    static_cast<std::int64_t>(k1) - f},
                     far, far + 1, normalize, true, self_targets(quick_left_, quick_right_), stop);
            }
            if (k0 < e) {
                walk(s_, s_,
                     walk::geometry{l, static_cast<std::int64_t>(k0) - f,
                                    static_cast<std::int64_t>(e) - f},
                     far, far + 1, normalize, true, self_targets(quick_right_, quick_left_), stop);
            }
            if (stop != nullptr) stop->throw_if_stopped();
            const std::uint64_t cells = (k1 > b ? k1 - b : 0) + (e > k0 ? e - k0 : 0);
            spent += cells;
            quick_pairs_ += cells;
            ++done;
            search.update(k0, k1);
            search.update(far, far + 1);
        }
    }
}

std::uint64_t refinement::pieces_for(std::uint64_t pairs) const {
    std::uint64_t count = 0, total = 0;
    while (next_ + count < order_.size() && total < pairs) total += order_[next_ + count++].pairs;
    return count;
}

void refinement::profile(const profile_out& out, base::stop_flag* stop) const {
    if (ab()) {
        kept best = left_;
        finish_abjoin(s_, rows_, options_.normalize, best, {out.distance, out.index}, stop);
        return;
    }
    kept left = left_, right = right_;
    if (next_ < order_.size()) {
        left.merge(quick_left_, options_.normalize);
        right.merge(quick_right_, options_.normalize);
    }
    finish_selfjoin(s_, options_.exclusion, options_.normalize, left, right, out, stop);
}

void refinement::nearest(double* distance, std::int64_t* index, base::stop_flag* stop) const {
    if (ab() || next_ == order_.size()) {
        profile(profile_out{distance, index}, stop);
        return;
    }
    kept left = left_, right = right_;
    left.merge(quick_left_, options_.normalize);
    right.merge(quick_right_, options_.normalize);
    finish_selfjoin_nearest(s_, options_.exclusion, options_.normalize, left, right, distance,
                            index, stop);
}

}  // namespace robust
