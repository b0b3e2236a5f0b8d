// Window terms of the profile engine.
//
// For window i with values x[i .. i+m-1]:
//
//   hi = (sum of the values, in order) / m           lo = (sum of (x - hi), in order) / m
//   centred value  v = (x - hi) - lo                 squared norm  s2 = sum of v^2
//   df_i = (x[i+m] - x[i]) / 2                       dg_i = v of x[i+m] in window i+1
//                                                         + v of x[i] in window i
//
// x - hi is exact when x and hi are within a factor of two, as they are for any series whose
// level is large beside its variation; lo then holds what the first sum rounded away, to the
// precision of the variation itself. df and dg drive the diagonal update of centred dot
// products (SCAMP's form: c(i+1, j+1) = c(i, j) + df_i dg_j + df_j dg_i).
#include "robust/terms.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/tasks.hpp"
#include "robust/centred_kernels.hpp"

namespace robust {

namespace {

/// x: T with its missing values replaced by their stand-ins, the leading ones by the first
/// finite value.
void fill_missing(const double* T, std::uint64_t n, std::vector<double>& x) {
    x.resize(n);
    stand_in fill;
    std::uint64_t leading = n;  // values before the first finite one
    for (std::uint64_t i = 0; i < n; ++i) {
        if (leading == n && std::isfinite(T[i])) leading = i;
        x[i] = fill(T[i]);
    }
    if (fill.any())
        std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(leading), x[leading]);
}

double largest_finite(const double* T, std::uint64_t n) {
    double largest = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (std::isfinite(T[i]) && std::fabs(T[i]) > largest) largest = std::fabs(T[i]);
    }
    return largest;
}

int exponent_for(double largest) {
    if (largest == 0.0 || (largest >= std::ldexp(1.0, -255) && largest < std::ldexp(1.0, 256))) {
        return 0;
    }
    return -std::ilogb(largest);
}

}  // namespace

int scale_exponent(const double* T, std::uint64_t n) { return exponent_for(largest_finite(T, n)); }

std::pair<int, int> join_exponents(const double* T1, std::uint64_t n1, const double* T2,
                                   std::uint64_t n2, bool normalize) {
    const double l1 = largest_finite(T1, n1), l2 = largest_finite(T2, n2);
    if (normalize) return {exponent_for(l1), exponent_for(l2)};
    const int both = exponent_for(l1 > l2 ? l1 : l2);
    return {both, both};
}

series_terms make_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize,
                        base::stop_flag* stop, std::uint64_t first, int exponent,
                        const unsigned char* flat) {
    seed_scan seeds(seed_grid(m), first);
    return make_terms(T, n, m, normalize, seeds, exponent, stop, flat);
}

std::pair<series_terms, series_terms> ab_terms(const double* T1, std::uint64_t n1, const double* T2,
                                               std::uint64_t n2, std::uint64_t m, bool normalize,
                                               base::stop_flag* stop, const unsigned char* flat_a,
                                               const unsigned char* flat_b) {
    const auto [e1, e2] = join_exponents(T1, n1, T2, n2, normalize);
    return {make_terms(T1, n1, m, normalize, stop, 0, e1, flat_a),
            make_terms(T2, n2, m, normalize, stop, 0, e2, flat_b)};
}

series_terms make_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize,
                        seed_scan& seeds, int exponent, base::stop_flag* stop,
                        const unsigned char* flat) {
    series_terms s;
    s.n = n;
    s.m = m;
    s.l = n - m + 1;
    const std::uint64_t l = s.l;
    fill_missing(T, n, s.x);
    s.exponent = exponent == own_exponent ? scale_exponent(T, n) : exponent;
    if (s.exponent != 0) {
        for (double& v : s.x) v = std::ldexp(v, s.exponent);
    }

    // Windows with a missing value, and constant windows, from running counts.
    s.missing.assign(l, 0);
    s.constant.assign(l, 0);
    std::uint64_t bad = 0, changes = 0;  // in the window ending at i
    std::vector<std::uint64_t> change_at(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        bad += !std::isfinite(T[i]);
        change_at[i] = i > 0 && s.x[i] != s.x[i - 1];
        changes += change_at[i];
        if (i + 1 >= m) {
            const std::uint64_t w = i + 1 - m;
            s.missing[w] = bad > 0;
            s.constant[w] = bad == 0 && changes == 0;
            bad -= !std::isfinite(T[w]);
            if (w + 1 < n) changes -= change_at[w + 1];
        }
    }

    // A window of equal values stays constant whatever the caller says: it has no shape.
    if (flat != nullptr) {
        for (std::uint64_t w = 0; w < l; ++w) s.constant[w] |= !s.missing[w] && flat[w] != 0;
    }

    s.mu_hi.resize(l);
    s.mu_lo.resize(l);
    s.scale.resize(l);
    // Every window is summed on its own, m values at a time: for long windows this is the
    // longest step of a short join, so the windows go in pieces on all threads with a look for
    // a stop after each (the pieces change no bit).
    const std::uint64_t piece = base::stop_flag::poll_work / m + 1;
    base::run_tasks(
        (l + piece - 1) / piece,
        [&](std::uint64_t g, int) {
            const std::uint64_t w = g * piece, count = l - w < piece ? l - w : piece;
            window_sums(s.x.data() + w, count, m, s.mu_hi.data() + w, s.mu_lo.data() + w,
                        s.scale.data() + w);
            if (stop != nullptr) stop->stop_requested();
        },
        stop);

    s.seed.resize(l);
    for (std::uint64_t i = 0; i < l; ++i) s.seed[i] = seeds.add(seed_size(s, i, normalize));
    for (std::uint64_t i = 0; i < l; ++i) scale_window(s, i, normalize);

    s.df.resize(l > 0 ? l - 1 : 0);
    s.dg.resize(s.df.size());
    for (std::uint64_t i = 0; i + 1 < l; ++i) diagonal_terms(s, i);
    return s;
}

void mean_std(const double* T, std::uint64_t n, std::uint64_t m, double* mean, double* std,
              base::stop_flag* stop) {
    const series_terms s = make_terms(T, n, m, false, stop);
    const double md = static_cast<double>(m);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t i = 0; i < s.l; ++i) {
        mean[i] = s.missing[i] ? nan : unscaled(s.mu_hi[i] + s.mu_lo[i], s.exponent);
        std[i] = s.missing[i]    ? nan
                 : s.constant[i] ? 0.0
                                 : unscaled(std::sqrt(s.scale[i] / md), s.exponent);
    }
}

}  // namespace robust
