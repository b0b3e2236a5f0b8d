#pragma once

// Tiles of a join, for computations spread over many processes: a tile is a part of the pair
// matrix that one process walks on slices of the series, and whose pairs get exactly the
// values the whole join gives them.
//
// A tile holds the rows [row_begin, row_end) of the pair matrix, each row j with its columns k
// on the diagonals diag_lo <= k - j < diag_hi: a parallelogram. Every cell's dot product comes
// from the cell above-left on its diagonal, which lies in the same tile, or is seeded directly
// in the same cells as the whole join seeds it (the rows on the seeding grid, and column 0), so
// a tile's values equal the whole join's bit for bit. A rectangle of columns would have to seed
// its first column directly, where the whole join carries the diagonal.
//
// The tile folds every pair into its column's entry and, for a self-join, into its row's entry
// too (both sides, with indices), in the whole join's order and with its keep rule; the sides
// of all tiles merged entry by entry (the better value, then the lower index) are the whole
// join's kept sides.
#include <cstdint>

#include "base/interrupt.hpp"
#include "robust/kept.hpp"

namespace robust {

/// Consecutive values of a series and the windows they hold.
struct series_slice {
    const double* values;
    std::uint64_t count;
    /// The whole series' number of the slice's window `pad`.
    std::uint64_t first;
    /// Leading values that only stand for the series before the slice: 1 when the slice starts
    /// with a missing value, which the whole series fills from the last finite value before it
    /// (given here as the slice's first value), else 0.
    std::uint64_t pad;
    /// The whole join's exponent for this series (scale_exponent, join_exponents), so the slice
    /// is scaled as the whole series is.
    int exponent;
};

/// The cells of a tile, numbered as in the whole pair matrix of `columns` columns.
struct tile_shape {
    std::uint64_t columns;
    std::uint64_t row_begin, row_end;
    std::int64_t diag_lo, diag_hi;
};

/// A tile's kept sides: `cols` for the windows of the column slice (from its `first`), `rows`
/// (a self-join's tiles only) for the rows [row_begin, row_end). Indices in whole-series
/// numbering.
struct tile_sides {
    kept cols, rows;
    /// The same with k neighbours per window (walk_tile with k > 1), instead of cols and rows.
    kept_lists col_lists, row_lists;
};

/// Walks one tile: `rows` holds the windows of the rows, `cols` those of the columns (null:
/// the same slice). Rows are folded too when `two_sided`. With k > 1 (and indices), the k best
/// pairs of every window are kept, in col_lists and row_lists. Without indices, each side's
/// `index` holds the partners of its windows whose value is near zero, -1 for the others (see
/// kept::near_partners_as_index). Throws std::invalid_argument when
/// the slices miss a cell of the tile or the windows from the seeding grid's block before the
/// block of the tile's first row (first column) on, or the tile does not start on the grid.
tile_sides walk_tile(const series_slice& rows, const series_slice* cols, std::uint64_t m,
                     bool normalize, bool indexed, bool two_sided, const tile_shape& shape,
                     base::stop_flag* stop, std::uint64_t k = 1);

}  // namespace robust
