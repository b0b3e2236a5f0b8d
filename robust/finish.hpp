#pragma once

// The last steps of a join: the kept values (scaled correlations or squared distances, with
// indices) become distances and indices. z-normalized, constant windows get their fixed
// partners; with indices, each nearest pair is summed again directly and exact copies are
// matched to their lowest-indexed copy (see polish.hpp).
#include <cstdint>

#include "base/interrupt.hpp"
#include "robust/kept.hpp"
#include "robust/profile.hpp"
#include "robust/terms.hpp"

namespace robust {

/// A self-join's left and right sides (or, without indices, `left` holding both) into `out`.
void finish_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                     kept& right, const profile_out& out, base::stop_flag* stop);

/// An AB-join's kept values for the windows of a (against the windows of b) into `out`.
void finish_abjoin(const series_terms& a, const series_terms& b, bool normalize, kept& best,
                   const profile_out& out, base::stop_flag* stop);

}  // namespace robust
