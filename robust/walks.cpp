#include "robust/walks.hpp"

#include <vector>

namespace robust {

std::uint64_t seed_grid(std::uint64_t m) { return m < 4 ? 64 : 16 * m; }

namespace {

side side_of(const series_terms& s) {
    return {s.x.data(), s.mu_hi.data(), s.mu_lo.data(), s.scale.data(), s.df.data(), s.dg.data()};
}

}  // namespace

void walk(const series_terms& rows, const series_terms& cols, const stomp::geometry& g,
          std::uint64_t row_begin, std::uint64_t row_end, bool normalize, bool rows_kept,
          const fold_targets& out, base::stop_flag* stop) {
    if (row_begin >= row_end) return;
    std::vector<double> scratch(stomp::walk_scratch_size(g, row_begin, row_end, column_tile));
    const walk_args args{side_of(rows), side_of(cols), rows.m,         g,   row_begin, row_end,
                         column_tile,   out,           scratch.data(), stop};
    kernels().walk[normalize][out.col_index != nullptr][rows_kept](args);
}

fold_targets self_targets(kept& left, kept& right) {
    if (!left.indexed()) return {left.value.data(), nullptr, left.value.data(), nullptr};
    return {left.value.data(), left.index.data(), right.value.data(), right.index.data()};
}

}  // namespace robust
