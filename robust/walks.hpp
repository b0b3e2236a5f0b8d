#pragma once

// Walks of the profile engine's kernels over rows of a pair matrix, and the self-join's rows cut
// on the seeding grid.
#include <cstdint>

#include "base/interrupt.hpp"
#include "robust/centred_kernels.hpp"
#include "robust/kept.hpp"
#include "robust/seeds.hpp"
#include "robust/terms.hpp"
#include "walk/geometry.hpp"

namespace robust {

/// One walk over rows [row_begin, row_end) of g (windows of `rows` against windows of
/// `cols`), with the active kernels. Rows are folded too when `rows_kept`.
void walk(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
          std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
          const fold_targets& out, base::stop_flag* stop);

/// Rows [row_begin, row_end) of g walked one seeding-grid block at a time, in increasing order,
/// each block one walk seeded at its own first row; row_begin lies on the grid.
void walk_grid(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
               std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
               const fold_targets& out, base::stop_flag* stop);

/// A self-join's triangle walked in grid blocks on all threads, each thread into private sides
/// that are merged in thread order with ties to the lowest index: `left` gets each window's
/// pairs with earlier windows and `right` those with later ones (without indices, `left` both).
void walk_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                   kept& right, base::stop_flag* stop);

/// A series' terms as the kernels read them.
side side_of(const series_terms& s);

/// Where a self-join's walk folds: columns into `left` (pairs with earlier windows) and rows
/// into `right`; without indices one array takes both.
fold_targets self_targets(kept& left, kept& right);

}  // namespace robust
