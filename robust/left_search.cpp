// Searches for a window's nearest earlier window, cut short at a bar (see left_search.hpp).
//
// A span of windows [lo, hi) against window i, by one circular correlation of length N (a power
// of two, N >= hi - lo + m - 1, so nothing wraps into the windows wanted):
//
//   q[p] = (x[i+p] - hi_i) - lo_i                      the centred query, S = sum of q
//   conv[k] = sum_p q[p] (x[k+p] - c)                  c: the span's mean, to keep sizes small
//   C(k) = conv[k] - ((hi_k - c) + lo_k) S             the centred dot product of i and k
//   z-normalized: d2 = 2m (1 - C scale_i scale_k)      raw: d2 = |q|^2 + |k|^2 + m dmu^2 - 2 C
//
// The rounding of an FFT correlation is bounded by a small multiple of eps log2(N) |q| |x - c|
// over the whole span (Higham, Accuracy and Stability of Numerical Algorithms, 24.1); every
// decision adds that bound, with room to spare, and the walk's own rounding of the pair, so a
// window is called near only when the join would find it near too.
//
// The windows of a span with a missing value are never anyone's neighbour; constant windows
// of a z-normalized series are at exactly sqrt(m) from every other window (finish.cpp).
#define POCKETFFT_CACHE_SIZE 0
#define POCKETFFT_NO_MULTITHREADING
#include "robust/left_search.hpp"

#include <algorithm>
#include <cmath>
#include <pocketfft.hpp>
#include <utility>

#include "robust/finish.hpp"
#include "robust/polish.hpp"
#include "robust/walks.hpp"
#include "walk/keep.hpp"

namespace robust {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double inf = std::numeric_limits<double>::infinity();
// The multiple of eps log2(N) |q| |x - c| a correlation's rounding stays under, with room.
constexpr double fft_bound = 8.0;
constexpr unsigned smallest_log = 6, largest_log = 16;

unsigned log2_ceil(std::uint64_t v) {
    unsigned e = 0;
    while ((std::uint64_t{1} << e) < v) ++e;
    return e;
}

/// The transform length of a span of w windows of m values.
unsigned span_log(std::uint64_t w, std::uint64_t m) {
    return std::max(smallest_log, log2_ceil(w + m - 1));
}

/// The largest span's transform length for windows of m values: at least four windows long.
unsigned widest_log(std::uint64_t m) { return std::max(largest_log, log2_ceil(4 * m)); }

/// The exact copies of a window among the candidates of a full search: every copy of the
/// window, and of its nearest, is at the candidates' distance, so none is missed.
class candidate_copies final : public copy_index {
  public:
    candidate_copies(const series_terms& s, const std::vector<std::uint64_t>& sorted,
                     bool normalize)
        : s_(s), sorted_(sorted), normalize_(normalize) {}

    std::int64_t lowest_copy(const series_terms& of, std::uint64_t i, std::uint64_t,
                             std::uint64_t a, std::uint64_t b) const override {
        for (const std::uint64_t k : sorted_) {
            if (k < a || k >= b) continue;
            if (same_window(of, i, s_, k, normalize_)) return static_cast<std::int64_t>(k);
        }
        return -1;
    }

    std::uint64_t hash(std::uint64_t) const override { return 0; }

  private:
    const series_terms& s_;
    const std::vector<std::uint64_t>& sorted_;
    bool normalize_;
};

}  // namespace

std::uint64_t first_span(std::uint64_t m) {
    return (std::uint64_t{1} << std::max(smallest_log, log2_ceil(4 * m))) - m + 1;
}

std::uint64_t lookahead(std::uint64_t m) {
    return (std::uint64_t{1} << std::max(smallest_log, log2_ceil(16 * m))) - m + 1;
}

/// Plans by length, and the query's spectrum by length (for the query it was made for).
struct left_search::transforms {
    std::vector<std::unique_ptr<pocketfft::detail::pocketfft_r<double>>> plan;
    std::vector<std::vector<double>> query;  // spectra of the reversed centred query, by log2 N
    std::vector<bool> query_ready;
    std::uint64_t query_window = std::numeric_limits<std::uint64_t>::max();
    std::vector<double> centred, buffer;
    double centred_sum = 0.0;

    explicit transforms(unsigned widest)
        : plan(widest + 1), query(widest + 1), query_ready(widest + 1, false) {}

    const pocketfft::detail::pocketfft_r<double>& plan_of(unsigned e) {
        if (!plan[e]) plan[e] = std::make_unique<pocketfft::detail::pocketfft_r<double>>(1u << e);
        return *plan[e];
    }

    /// Makes window i of s the query.
    void set_query(const series_terms& s, std::uint64_t i) {
        if (query_window == i) return;
        query_window = i;
        std::fill(query_ready.begin(), query_ready.end(), false);
        centred.resize(s.m);
        centred_sum = 0.0;
        const double* x = s.x.data() + i;
        for (std::uint64_t p = 0; p < s.m; ++p) {
            centred[p] = (x[p] - s.mu_hi[i]) - s.mu_lo[i];
            centred_sum += centred[p];
        }
    }

    /// The query's spectrum for transforms of 2^e values (FFTPACK's packed real layout).
    const std::vector<double>& query_spectrum(unsigned e) {
        std::vector<double>& q = query[e];
        if (query_ready[e]) return q;
        const std::uint64_t N = std::uint64_t{1} << e, m = centred.size();
        q.assign(N, 0.0);
        for (std::uint64_t t = 0; t < m; ++t) q[t] = centred[m - 1 - t];
        plan_of(e).exec(q.data(), 1.0, true);
        query_ready[e] = true;
        return q;
    }

    /// The spectrum of a block of the widest transforms, with its mean and spread.
    struct block {
        std::vector<double> spectrum;
        double c = 0.0, spread = 0.0;
    };
    std::vector<block> blocks;  // by block number; an empty spectrum is not made yet

    /// The `len` values at x less their mean c into the buffer, zero-padded to 2^e values and
    /// transformed; spread = |x - c|^2.
    void segment(const double* x, std::uint64_t len, unsigned e, double& c, double& spread) {
        c = 0.0;
        for (std::uint64_t p = 0; p < len; ++p) c += x[p];
        c /= static_cast<double>(len);
        buffer.resize(std::uint64_t{1} << e);
        spread = 0.0;
        for (std::uint64_t p = 0; p < len; ++p) {
            buffer[p] = x[p] - c;
            spread += buffer[p] * buffer[p];
        }
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(len), buffer.end(), 0.0);
        plan_of(e).exec(buffer.data(), 1.0, true);
    }

    /// Block t of s: its windows [t W, t W + W) fill a transform of 2^e values exactly.
    const block& block_of(const series_terms& s, std::uint64_t t, unsigned e) {
        if (blocks.size() <= t) blocks.resize(t + 1);
        block& b = blocks[t];
        if (b.spectrum.empty()) {
            const std::uint64_t N = std::uint64_t{1} << e, W = N - s.m + 1;
            segment(s.x.data() + t * W, N, e, b.c, b.spread);
            b.spectrum = buffer;
        }
        return b;
    }

    /// buffer (a segment's spectrum, packed layout) becomes its circular convolution with the
    /// query: products of conjugate pairs, then the inverse transform.
    void convolve(unsigned e) {
        const std::vector<double>& q = query_spectrum(e);
        const std::uint64_t N = std::uint64_t{1} << e;
        double* c = buffer.data();
        c[0] *= q[0];
        for (std::uint64_t k = 1; k + 1 < N; k += 2) {
            const double ar = c[k], ai = c[k + 1], br = q[k], bi = q[k + 1];
            c[k] = ar * br - ai * bi;
            c[k + 1] = ar * bi + ai * br;
        }
        c[N - 1] *= q[N - 1];
        plan_of(e).exec(c, 1.0 / static_cast<double>(N), false);
    }
};

left_search::left_search(const series_terms& s, bool normalize)
    : s_(s),
      normalize_(normalize),
      walk_slack_(64.0 * static_cast<double>(seed_grid(s.m)) * eps),
      fft_(std::make_unique<transforms>(widest_log(s.m))) {}

left_search::~left_search() = default;

void left_search::renumbered() {
    fft_->query_window = std::numeric_limits<std::uint64_t>::max();
    fft_->blocks.clear();
}

void left_search::span(std::uint64_t i, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t m = s_.m, w = hi - lo;
    fft_->set_query(s_, i);
    const unsigned widest = widest_log(m);
    const std::uint64_t W = (std::uint64_t{1} << widest) - m + 1, t = lo / W;
    std::vector<double>& buf = fft_->buffer;
    unsigned e;
    std::uint64_t origin;  // the first window of the segment transformed
    double c, spread;      // the segment's mean, and |x - c|^2 over it
    if (2 * w >= W && (hi - 1) / W == t && (t + 1) * W + m - 1 <= s_.n) {
        // Most of a block of the widest transforms: the block's spectrum is made once and kept,
        // so a full search over a long past costs one inverse transform per block.
        const transforms::block& blk = fft_->block_of(s_, t, widest);
        e = widest;
        origin = t * W;
        c = blk.c;
        spread = blk.spread;
        buf = blk.spectrum;
    } else {
        const std::uint64_t len = w + m - 1;
        e = span_log(w, m);
        origin = lo;
        fft_->segment(s_.x.data() + lo, len, e, c, spread);
    }
    fft_->convolve(e);

    const double md = static_cast<double>(m), S = fft_->centred_sum;
    double q_norm = 0.0, q_abs = 0.0;
    for (const double v : fft_->centred) {
        q_norm += v * v;
        q_abs += std::fabs(v);
    }
    q_norm = std::sqrt(q_norm);
    const double conv_err = fft_bound * eps * static_cast<double>(e) * q_norm * std::sqrt(spread);
    const double sum_err = md * eps * q_abs;  // of S, per unit of a window's offset from c
    const double mu_i = s_.mu_hi[i] + s_.mu_lo[i], sq_i = normalize_ ? 0.0 : s_.scale[i];
    d2_.resize(w);
    tol_.resize(w);
    for (std::uint64_t k = lo; k < hi; ++k) {
        const std::uint64_t o = k - lo, at = k - origin + m - 1;
        if (s_.missing[k]) {
            d2_[o] = inf;
            tol_[o] = 0.0;
            continue;
        }
        const double offset = (s_.mu_hi[k] - c) + s_.mu_lo[k];
        const double C = buf[at] - offset * S;
        const double C_err = conv_err + std::fabs(offset) * sum_err;
        if (normalize_) {
            if (s_.constant[k]) {
                d2_[o] = md;  // exactly, whatever window i is (i itself is never constant here)
                tol_[o] = 0.0;
                continue;
            }
            const double sk = s_.scale[k], si = s_.scale[i];
            const double r = C * si * sk;
            d2_[o] = 2.0 * md * (1.0 - r);
            tol_[o] = 2.0 * md * (C_err * si * sk + walk_slack_ + 8.0 * eps);
        } else {
            const double dmu = mu_i - ((s_.mu_hi[k] + s_.mu_lo[k]));
            const double size = sq_i + s_.scale[k] + md * dmu * dmu;
            d2_[o] = size - 2.0 * C;
            tol_[o] = 2.0 * C_err + (walk_slack_ + 8.0 * eps) * size;
        }
    }
}

left_verdict left_search::judge(std::uint64_t j, std::uint64_t a, std::uint64_t b, double bar,
                                std::int64_t hint, std::uint64_t first_constant,
                                std::uint64_t first_valid) {
    left_verdict v;
    candidates_.clear();
    candidate_low_.clear();
    if (s_.missing[j] || a >= b || (normalize_ && s_.constant[j])) {
        // Nothing to search: the rules for missing values and constant windows settle it.
        return finish(j, a, b, first_constant, first_valid);
    }
    // The bar in the units of the scaled values, where the raw distances below are.
    const double scaled_bar = normalize_ ? bar : std::ldexp(bar, s_.exponent);
    const double bar2 = scaled_bar * scaled_bar, md = static_cast<double>(s_.m);
    if (hint >= 0) {
        const auto h = static_cast<std::uint64_t>(hint);
        if (h >= a && h < b && !s_.missing[h]) {
            double d2_hi = md;
            if (!(normalize_ && s_.constant[h])) {
                const double d = direct_distance(s_, j, s_, h, normalize_);
                const double room = normalize_ ? 2.0 * md : d * d;
                d2_hi = d * d + (walk_slack_ + 8.0 * md * eps) * room;
            }
            if (d2_hi < bar2) {
                v.near = true;
                v.neighbour = hint;
                return v;
            }
        }
    }
    v.searched = true;
    const std::uint64_t widest = (std::uint64_t{1} << widest_log(s_.m)) - s_.m + 1;
    double best_hi = inf;  // the least upper bound of a squared distance seen
    std::uint64_t width = first_span(s_.m);
    for (std::uint64_t hi = b; hi > a;) {
        std::uint64_t lo = hi - a > width ? hi - width : a;
        // The widest spans lie on the grid of blocks whose spectra are kept (see span).
        if (width == widest) lo = std::max(a, (hi - 1) / widest * widest);
        span(j, lo, hi);
        double nearest = inf;
        std::uint64_t at = hi;
        for (std::uint64_t o = 0; o < hi - lo; ++o) {
            const double up = d2_[o] + tol_[o];
            if (up < bar2 && d2_[o] < nearest) {
                nearest = d2_[o];
                at = lo + o;
            }
            if (up < best_hi) best_hi = up;
        }
        if (at < hi) {
            v.near = true;
            v.neighbour = static_cast<std::int64_t>(at);
            return v;
        }
        for (std::uint64_t o = 0; o < hi - lo; ++o) {
            // Constant windows of a z-normalized series are everyone's fixed partners already.
            const double low = d2_[o] - tol_[o];
            if (low <= best_hi && !(normalize_ && s_.constant[lo + o])) {
                candidates_.push_back(lo + o);
                candidate_low_.push_back(low);
            }
        }
        hi = lo;
        width = std::min(2 * width, widest);
    }
    // Candidates kept before the bound tightened may have fallen behind it since.
    std::uint64_t kept_count = 0;
    for (std::uint64_t c = 0; c < candidates_.size(); ++c) {
        if (candidate_low_[c] <= best_hi) candidates_[kept_count++] = candidates_[c];
    }
    candidates_.resize(kept_count);
    left_verdict exact = finish(j, a, b, first_constant, first_valid);
    exact.searched = true;
    return exact;
}

left_verdict left_search::finish(std::uint64_t j, std::uint64_t a, std::uint64_t b,
                                 std::uint64_t first_constant, std::uint64_t first_valid) {
    std::sort(candidates_.begin(), candidates_.end());
    // The nearest candidate by the direct sum, the lowest index among equals, as the join keeps
    // it: a correlation (z-normalized) or a squared distance (raw).
    double value = walk::initial_value(normalize_), index = -1.0, nearest = inf;
    for (const std::uint64_t k : candidates_) {
        const double d = direct_distance(s_, j, s_, k, normalize_);
        if (d < nearest) {
            nearest = d;
            index = static_cast<double>(k);
        }
    }
    if (index >= 0.0) {
        const double d2 = nearest * nearest, md = static_cast<double>(s_.m);
        value = normalize_ ? 1.0 - d2 / (2.0 * md) : d2;
    }
    const candidate_copies copies(s_, candidates_, normalize_);
    const auto [distance, neighbour] =
        finish_window(s_, j, a, b, value, index, first_constant, first_valid, copies, normalize_);
    left_verdict v;
    v.distance = distance;
    v.neighbour = neighbour;
    return v;
}

void left_search::mark_near(std::uint64_t i, std::uint64_t a, std::uint64_t b, double bar,
                            std::int64_t* marks) {
    if (s_.missing[i] || (normalize_ && s_.constant[i]) || a >= b) return;
    const double scaled_bar = normalize_ ? bar : std::ldexp(bar, s_.exponent);
    const double bar2 = scaled_bar * scaled_bar;
    span(i, a, b);
    for (std::uint64_t o = 0; o < b - a; ++o) {
        if (marks[o] < 0 && d2_[o] + tol_[o] < bar2) marks[o] = static_cast<std::int64_t>(i);
    }
}

}  // namespace robust
