#pragma once

// Walks of the profile engine's kernels over rows of a pair matrix, and the self-join's rows cut
// on the seeding grid.
#include <cstdint>
#include <vector>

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

/// The same walk gathering k-nearest-neighbour lists (rows too when `lists.row_list` is set).
void walk(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
          std::uint64_t row_begin, std::uint64_t row_end, bool normalize, const list_targets& lists,
          base::stop_flag* stop);

/// Rows [row_begin, row_end) of g walked one seeding-grid block at a time, in increasing order,
/// each block one walk seeded at its own first row; row_begin lies on the grid.
void walk_grid(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
               std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
               const fold_targets& out, base::stop_flag* stop);

/// The same with k-nearest-neighbour lists.
void walk_grid(const series_terms& rows, const series_terms& cols, const walk::geometry& g,
               std::uint64_t row_begin, std::uint64_t row_end, bool normalize,
               const list_targets& lists, base::stop_flag* stop);

/// A self-join's triangle walked in grid blocks on all threads, each thread into private sides
/// that are merged in thread order with ties to the lowest index: `left` gets each window's
/// pairs with earlier windows and `right` those with later ones (without indices, `left` both).
void walk_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                   kept& right, base::stop_flag* stop);

/// The same gathering the k nearest neighbours of every window (`left` and `right` always
/// apart), settled.
void walk_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, std::uint64_t k,
                   kept_lists& left, kept_lists& right, base::stop_flag* stop);

/// The lists of l windows gathered in `parts` (those of size 0 gathered nothing), each settled
/// and all merged window by window with the better value, then the lower index, on all
/// threads: the k best pairs of every window, whichever part found them.
kept_lists settled(std::vector<list_buffers>& parts, std::uint64_t l, std::uint64_t k,
                   bool normalize, base::stop_flag* stop);

/// A series' terms as the kernels read them.
side side_of(const series_terms& s);

/// Where a self-join's walk folds: columns into `left` (pairs with earlier windows) and rows
/// into `right`; without indices one array takes both.
fold_targets self_targets(kept& left, kept& right);

}  // namespace robust
