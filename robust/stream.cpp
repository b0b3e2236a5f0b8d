// A self-join profile that grows as values arrive.
//
// A new value t completes the newest window J. Its centred dot products with the earlier
// windows a lie on the diagonals of the pair triangle, one cell below-right of window J - 1's:
//
//   c(J, a) = c(J-1, a-1) + df[a-1] dg[J-1] + dg[a-1] df[J-1]
//
// (the engine's update, see centred_pairs.hpp), so one pass over the earlier windows gives J's row
// from J - 1's in place, and in the same pass each earlier window's right side takes J where
// J is strictly better (later windows arrive in increasing order: ties keep the lowest index),
// and J's left side takes the best of the row. Cell (J, 0) has no cell above-left and is
// summed directly; every seed_grid(m) rows the whole row is, so rounding never travels
// further than in the batch walk. A window's terms come from its own values, as in
// make_terms, so they are the ones the batch computes.
//
// An update of several values runs their rows L::rows at a time in one sweep over the
// earlier windows (stream_rows): the same operations per cell, the same bits.
//
// When the oldest value leaves, a window whose nearest earlier window was the one leaving needs
// another. Its kept index then points before the oldest window kept: its left side is stale,
// and is summed again, as its row against the windows kept, when the profile is read; only for
// the stale windows, and once however many values left in between. Nothing else depends on an
// old window's left side, so nothing waits for it.
#include "robust/stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include "base/tasks.hpp"
#include "robust/centred_kernels.hpp"
#include "robust/finish.hpp"
#include "robust/growing_terms.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"

namespace robust {

namespace {

constexpr double departed = -2.0;  // a kept index whose window has left the storage
constexpr std::uint64_t no_copy = std::numeric_limits<std::uint64_t>::max();
// Windows compared between two looks for a stop request.
constexpr std::uint64_t poll_pairs = std::uint64_t{1} << 18;

/// Windows [lo, lo + w) of s as a series of their own.
series_terms slice(const series_terms& s, std::uint64_t lo, std::uint64_t w) {
    series_terms t;
    t.m = s.m;
    t.l = w;
    t.n = w + s.m - 1;
    const auto at = [lo](const auto& v, std::uint64_t count) {
        return std::vector<typename std::decay_t<decltype(v)>::value_type>(
            v.begin() + static_cast<std::ptrdiff_t>(lo),
            v.begin() + static_cast<std::ptrdiff_t>(lo + count));
    };
    t.x = at(s.x, t.n);
    t.mu_hi = at(s.mu_hi, w);
    t.mu_lo = at(s.mu_lo, w);
    t.scale = at(s.scale, w);
    t.missing = at(s.missing, w);
    t.constant = at(s.constant, w);
    t.seed = at(s.seed, w);
    t.exponent = s.exponent;
    t.df = at(s.df, w - 1);
    t.dg = at(s.dg, w - 1);
    return t;
}

}  // namespace

stream::stream(const double* T, std::uint64_t n, std::uint64_t m, const join_options& options,
               std::uint64_t keep, std::uint64_t first, base::stop_flag* stop)
    : m_(m),
      excl_(options.exclusion),
      keep_(keep),
      grid_(seed_grid(m)),
      hash_top_(hash_top(m)),
      normalize_(options.normalize),
      seeds_(grid_, first),
      base_(first),
      first_(first),
      seen_(first),
      left_(0, options.normalize, true),
      right_(0, options.normalize, true),
      next_constant_(first),
      next_valid_(first) {
    s_.m = m;
    // The stream's scale comes from the first values that hold a finite one.
    s_.exponent = scale_exponent(T, n);
    scaled_ = std::any_of(T, T + n, [](double v) { return std::isfinite(v); });
    if (n < m) {  // no window yet: the values go in one by one
        for (std::uint64_t i = 0; i < n; ++i) append(T[i]);
        return;
    }
    s_ = make_terms(T, n, m, normalize_, seeds_, s_.exponent, stop);
    raw_.assign(T, T + n);
    seen_ = first + n;
    flags_.took(T, n, s_, first);

    const std::uint64_t l = s_.l;
    left_ = kept(l, normalize_, true);
    right_ = kept(l, normalize_, true);
    walk_selfjoin(s_, excl_, normalize_, left_, right_, stop);

    // What arrived with T: its own self-join's left side.
    kept left = left_, right = right_;
    std::vector<double> distance(l);
    std::vector<std::int64_t> index(l), left_index(l);
    arrival_.resize(l);
    finish_selfjoin(
        s_, excl_, normalize_, left, right,
        {distance.data(), index.data(), arrival_.data(), left_index.data(), nullptr, nullptr},
        stop);
    arrival_index_.resize(l);
    for (std::uint64_t i = 0; i < l; ++i) {
        arrival_index_[i] =
            left_index[i] >= 0 ? left_index[i] + static_cast<std::int64_t>(first) : -1;
    }

    hash_ = window_hashes(s_, normalize_);
    next_copy_.assign(l, no_copy);
    for (std::uint64_t w = 0; w < l; ++w) {
        if (copyable(w)) copies_.add(base_ + w, hash_[w]);
    }
}

std::uint64_t stream::update(const double* values, std::uint64_t count, double* distance,
                             std::int64_t* index, base::stop_flag* stop) {
    const std::uint64_t R = kernels().stream_group;
    std::uint64_t added = 0, pairs = 0;
    for (std::uint64_t i = 0; i < count;) {
        const std::uint64_t before = arrival_.size() + base_;  // windows that ever arrived
        if (count - i >= R && groupable(R)) {
            add_group(values + i, R);
            i += R;
        } else {
            if (keep_ != 0 && size() == keep_) {
                leave(first_);
                ++first_;
                compact();
            }
            append(values[i++]);
            if (size() >= m_) add_window();
        }
        for (std::uint64_t w = before; w < arrival_.size() + base_; ++w, ++added) {
            if (distance != nullptr) distance[added] = arrival_[w - base_];
            if (index != nullptr) index[added] = arrival_index_[w - base_];
            pairs += windows();
        }
        if (pairs >= poll_pairs) {
            pairs = 0;
            if (stop != nullptr && stop->stop_requested()) throw base::interrupted();
        }
    }
    return added;
}

void stream::append(double value) {
    const bool finite = std::isfinite(value);
    if (finite && !scaled_) {
        s_.exponent = scale_exponent(&value, 1);
        scaled_ = true;
    }
    const double scaled = finite && s_.exponent != 0 ? std::ldexp(value, s_.exponent) : value;
    // The leading missing values take the first finite value, which is known now.
    if (finite && !flags_.any_finite() && seen_ > base_) refill_leading(scaled);
    flags_.add_value(s_, scaled, seen_);
    raw_.push_back(value);
    ++seen_;
}

void stream::refill_leading(double value) {
    flags_.refill_leading(s_, value);
    for (std::uint64_t w = 0; w < s_.l; ++w) window_terms(w);
    for (std::uint64_t w = 0; w + 1 < s_.l; ++w) diagonal_terms(s_, w);
    hash_ = window_hashes(s_, normalize_);
    row_valid_ = false;  // the row was carried with the old values
}

double stream::window_terms(std::uint64_t w) {
    window_sums(s_.x.data() + w, 1, m_, &s_.mu_hi[w], &s_.mu_lo[w], &s_.scale[w]);
    const double size = seed_size(s_, w, normalize_);
    scale_window(s_, w, normalize_);
    return size;
}

bool stream::copyable(std::uint64_t w) const {
    return !s_.missing[w] && !(normalize_ && s_.constant[w]);
}

void stream::add_terms() {
    const std::uint64_t J = seen_ - m_, j = J - base_;
    flags_.add_window(s_, J);
    s_.seed.push_back(seeds_.add(window_terms(j)));
    if (j > 0) {
        s_.df.push_back(0.0);
        s_.dg.push_back(0.0);
        diagonal_terms(s_, j - 1);
    }
    // Raw hashes roll from the window before; z-normalized values are the window's own.
    hash_.push_back(j > 0 && !normalize_
                        ? roll_hash(hash_[j - 1], s_.x[j - 1], s_.x[j - 1 + m_], hash_top_)
                        : window_hash(s_, j, normalize_));
    next_copy_.push_back(no_copy);
    if (copyable(j)) copies_.add(J, hash_[j]);
    for (kept* k : {&left_, &right_}) {
        k->value.push_back(walk::initial_value(normalize_));
        k->index.push_back(-1.0);
    }
}

void stream::add_window() {
    add_terms();
    // The row: J against the windows [first_, J - excl - 1].
    const std::uint64_t j = seen_ - m_ - base_;
    const std::uint64_t a = first_ - base_, b = std::max(a, walk::earlier_end(j, excl_));
    fit_row(j);
    const bool seed = !row_valid_ || since_seed_ + 1 >= grid_ || s_.seed[j];
    const stream_row_args args{
        side_of(s_),
        m_,
        j,
        a,
        b,
        row_.data() + (row_.size() - j),  // window base_ + k at [k]
        seed,
        {right_.value.data(), right_.index.data(), left_.value.data(), left_.index.data()}};
    kernels().stream_row[normalize_](args);
    row_valid_ = true;
    since_seed_ = seed ? 0 : since_seed_ + 1;
    arrive(j, a, b);
}

bool stream::groupable(std::uint64_t R) const {
    // Carried rows only, each row's first column where the one before it had its own (no value
    // leaves) or one further (one leaves with every new value), and enough columns in common
    // to be worth a sweep.
    if (size() < m_ || !row_valid_ || since_seed_ + R >= grid_) return false;
    const bool shifting = keep_ != 0 && size() == keep_;
    if (!shifting && ((keep_ != 0 && size() + R > keep_) || first_ != base_)) return false;
    const std::uint64_t j = seen_ + 1 - m_ - base_;  // the group's first new window
    const std::uint64_t first = shifting ? first_ + 1 - base_ + R - 1 : 1;
    return walk::earlier_end(j, excl_) >= first + 8 * R;
}

void stream::add_group(const double* values, std::uint64_t R) {
    const bool shifting = keep_ != 0 && size() == keep_;
    const std::uint64_t first = first_;
    for (std::uint64_t r = 0; r < R; ++r) {
        first_ += shifting;  // the windows that leave stay where they are until the rows are done
        append(values[r]);
        add_terms();
    }
    const std::uint64_t j = seen_ - m_ - base_ - (R - 1);
    const std::uint64_t a = first + shifting - base_, b = walk::earlier_end(j, excl_);
    fit_row(j + R - 1);
    const fold_targets out{right_.value.data(), right_.index.data(), left_.value.data(),
                           left_.index.data()};
    if (std::none_of(s_.seed.begin() + static_cast<std::ptrdiff_t>(j),
                     s_.seed.begin() + static_cast<std::ptrdiff_t>(j + R),
                     [](unsigned char f) { return f != 0; })) {
        const stream_rows_args args{
            side_of(s_), m_, j, a, b, shifting, row_.data() + (row_.size() - j), out};
        kernels().stream_rows[normalize_](args);
        since_seed_ += R;
    } else {  // a seed window's row is summed directly: the rows go one by one
        for (std::uint64_t r = 0; r < R; ++r) {
            const bool seed = s_.seed[j + r] != 0;
            const stream_row_args args{side_of(s_), m_,
                                       j + r,       a + (shifting ? r : 0),
                                       b + r,       row_.data() + (row_.size() - (j + r)),
                                       seed,        out};
            kernels().stream_row[normalize_](args);
            since_seed_ = seed ? 0 : since_seed_ + 1;
        }
    }
    for (std::uint64_t r = 0; r < R; ++r) arrive(j + r, a + (shifting ? r : 0), b + r);
    if (shifting) {
        for (std::uint64_t w = first; w < first_; ++w) leave(w);
        compact();
    }
}

void stream::fit_row(std::uint64_t j) {
    // row_ holds window j's row at row_[row_.size() - j + k] for column k.
    if (row_.size() >= j + 1) return;
    const std::uint64_t K = row_.size();
    const std::uint64_t grown_size = std::max({2 * K, j + 1, std::uint64_t{64}});
    std::vector<double> grown(grown_size, 0.0);
    std::copy(row_.begin(), row_.end(),
              grown.begin() + static_cast<std::ptrdiff_t>(grown_size - K));
    row_.swap(grown);
}

void stream::arrive(std::uint64_t j, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t fc = first_flagged(next_constant_, s_.constant, true, base_, a, j + 1);
    const std::uint64_t fv = first_flagged(next_valid_, s_.missing, false, base_, a, j + 1);
    const auto [d, ix] =
        finish_window(s_, j, a, b, left_.value[j], left_.index[j], fc, fv, copies_, normalize_);
    arrival_.push_back(d);
    arrival_index_.push_back(ix >= 0 ? ix + static_cast<std::int64_t>(base_) : -1);
}

void stream::leave(std::uint64_t w) {
    if (copyable(w - base_)) copies_.remove(w, hash_[w - base_]);
}

void stream::compact() {
    // Storage that has left is dropped once it is as long as what is kept: O(1) per value.
    const std::uint64_t d = first_ - 1 - base_;
    if (d < std::max<std::uint64_t>(4096, size())) return;
    drop_front(raw_, d);
    drop_front(s_, d);
    drop_front(hash_, d);
    drop_front(next_copy_, d);
    drop_front(arrival_, d);
    drop_front(arrival_index_, d);
    const auto dd = static_cast<double>(d);
    for (kept* k : {&left_, &right_}) {
        drop_front(k->value, d);
        drop_front(k->index, d);
    }
    for (double& ix : left_.index) {
        if (ix >= dd) {
            ix -= dd;
        } else if (ix >= 0.0) {
            ix = departed;
        }
    }
    for (double& ix : right_.index) {
        if (ix >= 0.0) ix -= dd;  // a right neighbour is later than its window: still stored
    }
    base_ += d;
}

void stream::values(double* out) const {
    std::copy(raw_.begin() + static_cast<std::ptrdiff_t>(first_ - base_), raw_.end(), out);
}

void stream::arrivals(double* distance, std::int64_t* index) const {
    const auto from = static_cast<std::ptrdiff_t>(first_ - base_);
    if (distance != nullptr) std::copy(arrival_.begin() + from, arrival_.end(), distance);
    if (index != nullptr) std::copy(arrival_index_.begin() + from, arrival_index_.end(), index);
}

void stream::profile(const profile_out& out, base::stop_flag* stop) {
    const std::uint64_t l = windows();
    if (l == 0) return;
    const std::uint64_t shift = first_ - base_;
    series_terms t = slice(s_, shift, l);

    // The kept sides, counted from the oldest window kept. A left side whose window has left
    // is stale.
    kept left(l, normalize_, true), right(l, normalize_, true);
    std::vector<std::uint64_t> stale;
    const auto ds = static_cast<double>(shift);
    for (std::uint64_t i = 0; i < l; ++i) {
        const double li = left_.index[shift + i], ri = right_.index[shift + i];
        left.value[i] = left_.value[shift + i];
        right.value[i] = right_.value[shift + i];
        left.index[i] = li >= ds ? li - ds : -1.0;
        right.index[i] = ri >= 0.0 ? ri - ds : -1.0;
        if (li == departed || (li >= 0.0 && li < ds)) {
            stale.push_back(i);
            left.value[i] = walk::initial_value(normalize_);
        }
    }
    if (!stale.empty()) {
        recompute_left(t, left, stale, stop);
        for (std::uint64_t i = stale.front(); i <= stale.back(); ++i) {
            left_.value[shift + i] = left.value[i];
            left_.index[shift + i] = left.index[i] >= 0.0 ? left.index[i] + ds : -1.0;
        }
    }
    finish_selfjoin(t, excl_, normalize_, left, right, out, stop);
}

void stream::recompute_left(const series_terms& t, kept& left,
                            const std::vector<std::uint64_t>& stale, base::stop_flag* stop) const {
    // A stale window's left side is its row against the earlier windows, the row it had when
    // it arrived: stale windows up to `gap` apart share one run of rows, the first summed
    // directly and each next one carried from it (re-seeded every grid_ rows), for O(l m / 8)
    // per run start and O(l) per row. Runs are cut into pieces of grid_ rows that go to the
    // threads. The earlier windows' right sides stay as they are: the rows fold their columns
    // into an array no value beats. Rows in a run that were not stale keep their sides.
    const std::uint64_t gap = 16;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // [first, last] rows
    for (std::uint64_t s = 0; s < stale.size();) {
        const std::uint64_t lo = stale[s];
        std::uint64_t hi = lo;
        for (++s; s < stale.size() && stale[s] - hi <= gap; ++s) hi = stale[s];
        for (std::uint64_t r = lo; r <= hi; r += grid_)
            pieces.emplace_back(r, std::min(hi, r + grid_ - 1));
    }
    std::vector<unsigned char> is_stale(t.l, 0);
    for (const std::uint64_t i : stale) is_stale[i] = 1;
    const double unbeatable = normalize_ ? std::numeric_limits<double>::infinity()
                                         : -std::numeric_limits<double>::infinity();
    std::vector<double> wall(t.l, unbeatable);
    const side windows = side_of(t);
    base::run_tasks(
        pieces.size(),
        [&](std::uint64_t g, int) {
            const auto [r0, r1] = pieces[g];
            std::vector<double> row(r1 + 1, 0.0);  // row j's column k at [row.size() - j + k]
            std::vector<std::pair<double, double>> kept_sides;
            for (std::uint64_t j = r0; j <= r1; ++j) {
                if (!is_stale[j]) kept_sides.emplace_back(left.value[j], left.index[j]);
                const stream_row_args args{
                    windows,
                    m_,
                    j,
                    0,
                    walk::earlier_end(j, excl_),
                    row.data() + (row.size() - j),
                    j == r0 || t.seed[j] != 0,
                    {wall.data(), wall.data(), left.value.data(), left.index.data()}};
                kernels().stream_row[normalize_](args);
            }
            auto next = kept_sides.begin();
            for (std::uint64_t j = r0; j <= r1; ++j) {
                if (!is_stale[j]) std::tie(left.value[j], left.index[j]) = *next++;
            }
        },
        stop, base::schedule::dynamic);
}

std::int64_t stream::copies::lowest_copy(const series_terms& of, std::uint64_t i, std::uint64_t h,
                                         std::uint64_t a, std::uint64_t b) const {
    const auto it = by_hash_.find(h);
    if (a >= b || it == by_hash_.end()) return -1;
    const std::uint64_t base = s_.base_;
    for (std::uint64_t k = it->second.first; k != no_copy && k < b + base;
         k = s_.next_copy_[k - base]) {
        if (k < a + base) continue;
        if (same_window(of, i, s_.s_, k - base, s_.normalize_)) {
            return static_cast<std::int64_t>(k - base);
        }
    }
    return -1;
}

std::uint64_t stream::copies::hash(std::uint64_t i) const { return s_.hash_[i]; }

void stream::copies::add(std::uint64_t w, std::uint64_t h) {
    const auto [it, fresh] = by_hash_.try_emplace(h, ends{w, w});
    if (fresh) return;
    s_.next_copy_[it->second.last - s_.base_] = w;
    it->second.last = w;
}

void stream::copies::remove(std::uint64_t w, std::uint64_t h) {
    const auto it = by_hash_.find(h);
    if (it == by_hash_.end() || it->second.first != w) return;
    const std::uint64_t next = s_.next_copy_[w - s_.base_];
    if (next == no_copy) {
        by_hash_.erase(it);
    } else {
        it->second.first = next;
    }
}

}  // namespace robust
