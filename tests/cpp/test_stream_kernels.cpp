// The stream's row kernels (one new row, and several in one sweep) against a plain scalar loop
// written straight from the arithmetic: dot products, folded values and indices, and the row
// left for the next update must agree bit for bit.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"
#include "robust/centred_kernels.hpp"
#include "robust/kept.hpp"
#include "robust/terms.hpp"

using u64 = std::uint64_t;
using vec = std::vector<double>;

namespace {

/// A random walk with a missing value and a constant stretch.
vec awkward_walk(u64 n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    vec T(n);
    double x = 100.0;
    for (double& v : T) v = x += step(gen);
    T[n / 3] = std::nan("");
    for (u64 i = n / 2; i < n / 2 + 20 && i < n; ++i) T[i] = 4.0;
    return T;
}

/// What a run of rows leaves: each window's right and left sides, and the last row.
struct result {
    vec right_value, right_index, left_value, left_index, row;
};

/// Rows j0 - 1 (summed directly) to j1 - 1 of a stream over the windows of s: row j's columns
/// are [first(j), j - excl).
struct plan {
    const robust::series_terms& s;
    u64 excl, j0, j1, a0;
    bool shifting;  // row j starts at a0 + (j - j0 + 1), else at 0
    u64 first(u64 j) const { return shifting ? a0 + (j + 1 - j0) : 0; }
    u64 end(u64 j) const { return j > excl ? j - excl : 0; }
};

result empty_result(const plan& p, bool normalize) {
    const u64 l = p.s.l;
    const double none = walk::initial_value(normalize);
    return {vec(l, none), vec(l, -1.0), vec(l, none), vec(l, -1.0), vec()};
}

double direct(const robust::series_terms& s, u64 j, u64 k) {
    double c = 0.0;
    for (u64 p = 0; p < s.m; ++p) {
        c = std::fma((s.x[j + p] - s.mu_hi[j]) - s.mu_lo[j], (s.x[k + p] - s.mu_hi[k]) - s.mu_lo[k],
                     c);
    }
    return c;
}

result scalar_rows(const plan& p, bool normalize) {
    const robust::series_terms& s = p.s;
    result out = empty_result(p, normalize);
    const double md = static_cast<double>(s.m);
    const auto better = [&](double a, double b) { return normalize ? a > b : a < b; };
    vec prev(s.l, 0.0), cur(s.l, 0.0);
    for (u64 j = p.j0 - 1; j < p.j1; ++j) {
        double best = out.left_value[j], at = out.left_index[j];
        for (u64 k = p.first(j); k < p.end(j); ++k) {
            double c;
            if (j == p.j0 - 1 || k == 0) {
                c = direct(s, j, k);
            } else {
                c = std::fma(s.df[k - 1], s.dg[j - 1],
                             std::fma(s.dg[k - 1], s.df[j - 1], prev[k - 1]));
            }
            cur[k] = c;
            double v;
            if (normalize) {
                v = (s.scale[j] * s.scale[k]) * c;
            } else {
                const double e = (s.mu_hi[j] - s.mu_hi[k]) + (s.mu_lo[j] - s.mu_lo[k]);
                v = std::fma(-2.0, c, std::fma(md * e, e, s.scale[j] + s.scale[k]));
            }
            if (better(v, out.right_value[k])) {
                out.right_value[k] = v;
                out.right_index[k] = static_cast<double>(j);
            }
            if (better(v, best)) {
                best = v;
                at = static_cast<double>(k);
            }
        }
        out.left_value[j] = best;
        out.left_index[j] = at;
        std::swap(prev, cur);
    }
    const u64 last = p.j1 - 1;
    out.row.assign(prev.begin() + static_cast<std::ptrdiff_t>(p.first(last)),
                   prev.begin() + static_cast<std::ptrdiff_t>(p.end(last)));
    return out;
}

/// The same rows with the kernels: the first one seeded, then groups of the sweep's size while
/// `grouped` (and rows remain), the rest one at a time.
result kernel_rows(const plan& p, bool normalize, bool grouped) {
    const robust::series_terms& s = p.s;
    const robust::kernel_set& kernels = robust::kernels();
    result out = empty_result(p, normalize);
    const robust::side windows{s.x.data(),     s.mu_hi.data(), s.mu_lo.data(),
                               s.scale.data(), s.df.data(),    s.dg.data()};
    const robust::fold_targets folds{out.right_value.data(), out.right_index.data(),
                                     out.left_value.data(), out.left_index.data()};
    vec row(s.l + 8, 0.0);
    const auto at = [&](u64 j) { return row.data() + (row.size() - j); };  // row j's column 0
    for (u64 j = p.j0 - 1; j < p.j1;) {
        const u64 R = kernels.stream_group;
        if (grouped && j >= p.j0 && j + R <= p.j1) {
            const robust::stream_rows_args a{windows,  s.m,        j,     p.first(j),
                                             p.end(j), p.shifting, at(j), folds};
            kernels.stream_rows[normalize](a);
            j += R;
        } else {
            const robust::stream_row_args a{windows, s.m,           j,    p.first(j), p.end(j),
                                            at(j),   j == p.j0 - 1, folds};
            kernels.stream_row[normalize](a);
            ++j;
        }
    }
    const u64 last = p.j1 - 1;
    out.row.assign(at(last) + p.first(last), at(last) + p.end(last));
    return out;
}

bool same(const result& a, const result& b) {
    return same_bits(a.right_value, b.right_value) && same_bits(a.right_index, b.right_index) &&
           same_bits(a.left_value, b.left_value) && same_bits(a.left_index, b.left_index) &&
           same_bits(a.row, b.row);
}

bool rows_match_the_scalar_loop() {
    for (const bool normalize : {true, false}) {
        for (const bool shifting : {false, true}) {
            // Lengths that leave every tail of the blocks, and groups that cover the rows
            // exactly or leave some over.
            for (const u64 n : {160, 161, 162, 163, 165, 170, 239}) {
                const u64 m = 12, excl = 3;
                const vec T = awkward_walk(n, static_cast<unsigned>(n));
                const robust::series_terms s = robust::make_terms(T.data(), n, m, normalize);
                const plan p{s, excl, 60, s.l - (n % 5), 7, shifting};
                const result want = scalar_rows(p, normalize);
                CHECK(same(kernel_rows(p, normalize, false), want));
                CHECK(same(kernel_rows(p, normalize, true), want));
            }
        }
    }
    return true;
}

}  // namespace

RUN_TESTS(rows_match_the_scalar_loop)
