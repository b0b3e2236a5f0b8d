#pragma once

// Where the walks sum dot products directly because of the data: after an extreme value.
//
// A carried dot product takes one rounding of the size of each term it takes: a term of two
// windows holding a spike of 1e10 rounds by far more than the whole covariance of two ordinary
// windows, and the diagonal keeps that error until it is summed directly again. The error of a
// carried cell is bounded by the sizes of the windows its diagonal passed since its last direct
// sum, against the sizes of the two windows it compares now. So a window much smaller than the
// largest one passed since the last direct sum on its side (a window after a spike, a step or a
// burst) becomes a seed window: its row is summed directly, and so is its column in every row.
//
// The rule reads the windows' sizes in order, block by block of the seeding grid (every
// diagonal is summed directly at least once per block, so no carried value comes from further
// back than one block): a block starts from the largest size of the block before it, a seed
// window restarts from its own size. Seed windows are a function of the series and the grid
// alone, the same for any split of the rows, any tile of the join, and a stream.
#include <cstdint>

namespace robust {

/// Rows between two re-seeded rows: every walk starts at a multiple of it with direct sums,
/// so a dot product's rounding never travels further, and any split of the rows along this
/// grid gives the same bits.
inline std::uint64_t seed_grid(std::uint64_t m) { return m < 4 ? 64 : 16 * m; }

/// How far a window's size may lie below the largest size since the last direct sum before it
/// becomes a seed window. A carried cell's relative error is about eps times the sum, over the
/// steps since its diagonal's last direct sum, of the ratios of the sizes it took to its own:
/// about m steps past windows larger by this factor on both sides keep it near eps m 2^16
/// (1e-9 for m = 100), where a spike of 1e10 among values of scale 1 leaves errors as large as
/// the distances. Ordinary series, periodic ones with sharp beats among them, never reach it.
inline constexpr double seed_drop = 256.0;

/// The seed windows of a series, window by window in increasing order. A window's size is the
/// norm of its centred values (NaN: a window that never needs a seed and raises nothing).
class seed_scan {
  public:
    /// The first window added is the whole series' window `first`; blocks of `grid` windows.
    /// A window's answer holds once the scan has seen the whole block before the window's own.
    seed_scan(std::uint64_t grid, std::uint64_t first) : grid_(grid), next_(first) {}

    /// Whether the next window, of the given size, is a seed window.
    bool add(double size) {
        if (next_ % grid_ == 0) {
            peak_ = block_peak_;  // diagonals reaching this block come from the one before
            block_peak_ = 0.0;
        }
        ++next_;
        if (size > block_peak_) block_peak_ = size;
        if (peak_ > seed_drop * size) {
            peak_ = size;
            return true;
        }
        if (size > peak_) peak_ = size;
        return false;
    }

  private:
    std::uint64_t grid_, next_;
    double peak_ = 0.0;        // largest size since the last seed window (or the block before)
    double block_peak_ = 0.0;  // largest size in the current block
};

/// Where a slice's seed windows are known: its windows from the first one of the grid block
/// before the block of window `from` (both numbered in the whole series).
static inline std::uint64_t seed_lookback(std::uint64_t from, std::uint64_t grid) {
    const std::uint64_t block = from - from % grid;
    return block >= grid ? block - grid : 0;
}

}  // namespace robust
