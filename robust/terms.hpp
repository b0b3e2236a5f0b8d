#pragma once

// What the profile engine knows of a series' windows. Every statistic of a window is a
// function of the window's own values alone (so a window's statistics are the same wherever it
// sits, in the whole series or in a slice of it), and centred: the means carry a correction
// term, so the centred values x - mean are exact to the last bit of their own size however far
// the series sits from zero.
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "robust/seeds.hpp"

namespace robust {

/// What the diagonal updates read in place of each value of a series, value by value: a finite
/// value itself, a missing one (NaN or infinity) the last finite value before it, so windows
/// with missing values pass without anything of a different size; such windows are marked and
/// never compared. Before the first finite value 0 stands in; once it is known, the leading
/// values take it instead (`any` tells when that happens).
class stand_in {
  public:
    double operator()(double value) {
        if (!std::isfinite(value)) return last_;
        any_ = true;
        last_ = value;
        return value;
    }
    /// Whether a finite value has arrived.
    bool any() const { return any_; }

  private:
    bool any_ = false;
    double last_ = 0.0;
};

/// The terms of the l = n - m + 1 windows of a series (see make_terms).
struct series_terms {
    std::uint64_t n = 0, m = 0, l = 0;
    std::vector<double> x;               // the series, missing values replaced (stand_in)
    std::vector<double> mu_hi, mu_lo;    // window means as hi + lo: hi = sum / m, lo its correction
    std::vector<double> scale;           // z: 1 / norm of the centred window; raw: its squared norm
    std::vector<double> df, dg;          // l - 1 diagonal update terms
    std::vector<unsigned char> missing;  // the window holds a NaN or an infinity
    std::vector<unsigned char> constant;  // the window's values are all equal (and finite)
    std::vector<unsigned char> seed;      // its row and column are summed directly (seeds.hpp)
    int exponent = 0;                     // x holds the values times 2^exponent (scale_exponent)
};

/// Asks make_terms for the series' own exponent (scale_exponent of its values).
inline constexpr int own_exponent = std::numeric_limits<int>::min();

/// The power of two that brings a series to where nothing computed from it overflows or
/// underflows: 0 while its largest finite magnitude lies in [2^-255, 2^256) (ordinary series
/// run on their own values), else the one that brings that magnitude to [1, 2). Scaling by a
/// power of two is exact, subnormal values included, and z-normalized values do not depend on
/// it; raw distances are scaled back at the end.
int scale_exponent(const double* T, std::uint64_t n);

/// The exponents of an AB-join's two series: each its own when z-normalized; raw distances
/// compare the values of both, so both take the one of the two series together.
std::pair<int, int> join_exponents(const double* T1, std::uint64_t n1, const double* T2,
                                   std::uint64_t n2, bool normalize);

/// A distance computed from a series' scaled values, in the values' own units.
static inline double unscaled(double d, int exponent) {
    return exponent == 0 ? d : std::ldexp(d, -exponent);
}

/// The terms of T's windows of m values. For z-normalized profiles (normalize) the scale of a
/// constant window is 0 and of a window with a missing value NaN; for raw profiles the scale
/// of a window with a missing value is NaN. T's window 0 is window `first` of the whole series
/// (which places the seeding grid), and its seed windows hold from the second grid block of T
/// on (seed_lookback), or from the start when `first` is 0. The values are scaled by
/// 2^exponent (own_exponent: T's scale_exponent). `flat`, when given, marks more windows (one
/// entry per window, nonzero) as constant: a caller's rule for windows that only look flat.
/// Throws base::interrupted when `stop` is raised.
series_terms make_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize,
                        base::stop_flag* stop = nullptr, std::uint64_t first = 0,
                        int exponent = own_exponent, const unsigned char* flat = nullptr);

/// The same with the seed windows read by `seeds`, which has read the windows before T's and
/// is left after them.
series_terms make_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize,
                        seed_scan& seeds, int exponent, base::stop_flag* stop = nullptr,
                        const unsigned char* flat = nullptr);

/// The terms of an AB-join's two series, each scaled as the join scales it (join_exponents);
/// flat_a and flat_b as make_terms's `flat`.
std::pair<series_terms, series_terms> ab_terms(const double* T1, std::uint64_t n1, const double* T2,
                                               std::uint64_t n2, std::uint64_t m, bool normalize,
                                               base::stop_flag* stop = nullptr,
                                               const unsigned char* flat_a = nullptr,
                                               const unsigned char* flat_b = nullptr);

// The two rules below are shared by make_terms and the stream, which grows the terms a window
// at a time and must reach the same bits.

/// Window w's scale from its squared norm, which s.scale[w] holds on entry (see make_terms).
static inline void scale_window(series_terms& s, std::uint64_t w, bool normalize) {
    if (s.missing[w]) {
        s.scale[w] = std::numeric_limits<double>::quiet_NaN();
    } else if (normalize) {
        s.scale[w] = s.constant[w] ? 0.0 : 1.0 / std::sqrt(s.scale[w]);
    }
}

/// The size seed_scan reads of window w, from its squared norm, which s.scale[w] holds on entry:
/// a constant window of a z-normalized profile never needs a seed (its partners are fixed).
static inline double seed_size(const series_terms& s, std::uint64_t w, bool normalize) {
    if (normalize && s.constant[w]) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(s.scale[w]);
}

/// df and dg of the transition from window w to w + 1, from the values and both windows' means.
static inline void diagonal_terms(series_terms& s, std::uint64_t w) {
    const double entering = s.x[w + s.m], leaving = s.x[w];
    s.df[w] = (entering - leaving) * 0.5;
    s.dg[w] =
        ((entering - s.mu_hi[w + 1]) - s.mu_lo[w + 1]) + ((leaving - s.mu_hi[w]) - s.mu_lo[w]);
}

/// Mean and population standard deviation of every window of T (NaN for a window with a
/// missing value, a standard deviation of exactly 0 for a constant window).
void mean_std(const double* T, std::uint64_t n, std::uint64_t m, double* mean, double* std,
              base::stop_flag* stop = nullptr);

}  // namespace robust
