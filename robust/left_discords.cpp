// Left discords by pruning (see left_discords.hpp).
//
// The bar is the least score among k windows searched to the end, each more than twice the
// separation from the others: a pick bans the windows within the separation of it, so it can
// ban at most one of them, and while fewer than k have been picked one of them is always left
// to beat any window scoring below the bar. Such a window is never picked, searched to the end
// or not, so it can be dropped as soon as it is surely below; the windows that are left give
// the same picks as the whole profile. The witnesses all come before the windows they rule
// out, which therefore lose ties to them too.
#include "robust/left_discords.hpp"

#include <algorithm>
#include <cmath>

#include "walk/geometry.hpp"

namespace robust {

namespace {

// Windows settled between two looks for a stop request: at most 64, fewer for long windows,
// whose direct sums alone take long.
std::uint64_t poll_windows(std::uint64_t m) {
    const std::uint64_t by_work = base::stop_flag::poll_work / (16 * m);
    return by_work < 1 ? 1 : by_work < 64 ? by_work : 64;
}

std::uint64_t first_with(const std::vector<unsigned char>& flag, bool want) {
    std::uint64_t i = 0;
    while (i < flag.size() && (flag[i] != 0) != want) ++i;
    return i;
}

}  // namespace

left_discord_search::left_discord_search(const double* T, std::uint64_t n, std::uint64_t m,
                                         bool normalize, std::uint64_t excl, std::uint64_t start,
                                         std::uint64_t k, std::uint64_t separation,
                                         base::stop_flag* stop)
    : s_(make_terms(T, n, m, normalize, stop)),
      normalize_(normalize),
      excl_(excl),
      start_(start),
      k_(k),
      separation_(separation),
      first_constant_(first_with(s_.constant, true)),
      first_valid_(first_with(s_.missing, false)),
      search_(s_, normalize),
      marks_(s_.l > start ? s_.l - start : 0, -1),
      next_(start) {}

void left_discord_search::run(std::uint64_t end, base::stop_flag* stop) {
    end = std::min(end, s_.l);
    const std::uint64_t ahead = lookahead(s_.m), poll_every = poll_windows(s_.m);
    for (std::uint64_t polled = 0; next_ < end; ++next_, ++polled) {
        if (polled == poll_every) {
            polled = 0;
            if (stop != nullptr && stop->stop_requested()) throw base::interrupted();
        }
        const std::uint64_t j = next_;
        const bool fixed = s_.missing[j] || (normalize_ && s_.constant[j]);
        const std::int64_t mark = marks_[j - start_];
        if (mark >= 0 && !fixed) {
            ++counts_.marked;
            hint_ = mark + 1;
            continue;
        }
        const std::uint64_t b = walk::earlier_end(j, excl_);
        const left_verdict v = search_.judge(j, 0, b, bar_, hint_, first_constant_, first_valid_);
        hint_ = v.neighbour >= 0 ? v.neighbour + 1 : -1;
        if (v.near) {
            ++(v.searched ? counts_.pruned : counts_.hinted);
        } else {
            ++(v.searched ? counts_.scored : counts_.fixed);
            if (std::isfinite(v.distance)) add({v.distance, j, v.neighbour});
        }
        if (v.searched && bar_ > 0.0) {
            const std::uint64_t lo = j + excl_ + 1;
            const std::uint64_t hi = std::min(s_.l, lo + ahead);
            if (lo < hi) search_.mark_near(j, lo, hi, bar_, marks_.data() + (lo - start_));
        }
    }
}

void left_discord_search::add(const scored_window& w) {
    if (w.distance < bar_) return;
    scored_.push_back(w);
    std::vector<scored_window> order = scored_;
    std::sort(order.begin(), order.end(), [](const scored_window& p, const scored_window& q) {
        return p.distance > q.distance || (p.distance == q.distance && p.index < q.index);
    });
    std::vector<std::uint64_t> witnesses;
    for (const scored_window& c : order) {
        const bool apart = std::all_of(witnesses.begin(), witnesses.end(), [&](std::uint64_t i) {
            return (c.index > i ? c.index - i : i - c.index) > 2 * separation_;
        });
        if (!apart) continue;
        witnesses.push_back(c.index);
        if (witnesses.size() == k_) {
            bar_ = std::max(bar_, c.distance);
            break;
        }
    }
    scored_.erase(std::remove_if(scored_.begin(), scored_.end(),
                                 [this](const scored_window& c) { return c.distance < bar_; }),
                  scored_.end());
}

}  // namespace robust
