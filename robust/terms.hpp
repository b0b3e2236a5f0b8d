#pragma once

// What the profile engine knows of a series' windows. Every statistic of a window is a
// function of the window's own values alone (so a window's statistics are the same wherever it
// sits, in the whole series or in a slice of it), and centred: the means carry a correction
// term, so the centred values x - mean are exact to the last bit of their own size however far
// the series sits from zero.
#include <cstdint>
#include <vector>

namespace robust {

/// The terms of the l = n - m + 1 windows of a series (see make_terms).
struct series_terms {
    std::uint64_t n = 0, m = 0, l = 0;
    std::vector<double> x;             // the series, a non-finite value replaced by a finite one
    std::vector<double> mu_hi, mu_lo;  // window means as hi + lo: hi = sum / m, lo its correction
    std::vector<double> scale;         // z: 1 / norm of the centred window; raw: its squared norm
    std::vector<double> df, dg;        // l - 1 diagonal update terms
    std::vector<unsigned char> missing;   // the window holds a NaN or an infinity
    std::vector<unsigned char> constant;  // the window's values are all equal (and finite)
};

/// The terms of T's windows of m values. For z-normalized profiles (normalize) the scale of a
/// constant window is 0 and of a window with a missing value NaN; for raw profiles the scale
/// of a window with a missing value is NaN.
series_terms make_terms(const double* T, std::uint64_t n, std::uint64_t m, bool normalize);

/// Mean and population standard deviation of every window of T (NaN for a window with a
/// missing value, a standard deviation of exactly 0 for a constant window).
void mean_std(const double* T, std::uint64_t n, std::uint64_t m, double* mean, double* std);

}  // namespace robust
