#pragma once

// The last steps of a join: the kept values (scaled correlations or squared distances, with
// indices) become distances and indices. z-normalized, constant windows get their fixed
// partners; with indices, each nearest pair is summed again directly and exact copies are
// matched to their lowest-indexed copy (see polish.hpp).
#include <cstdint>
#include <utility>

#include "base/interrupt.hpp"
#include "robust/join_args.hpp"
#include "robust/kept.hpp"
#include "robust/polish.hpp"
#include "robust/terms.hpp"

namespace robust {

/// A self-join's left and right sides (or, without indices, `left` holding both) into `out`.
void finish_selfjoin(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                     kept& right, const profile_out& out, base::stop_flag* stop);

/// A self-join's nearest neighbours alone (distance and index per window) from its indexed left
/// and right sides: the nearer side by the kept values, then finished as finish_selfjoin finishes
/// a side, with the candidates of both. About half the work of the whole finish; near ties
/// between the sides may go the other way than there, so a join that must give the whole
/// finish's bits takes that one.
void finish_selfjoin_nearest(const series_terms& s, std::uint64_t excl, bool normalize, kept& left,
                             kept& right, double* distance, std::int64_t* index,
                             base::stop_flag* stop);

/// An AB-join's kept values for the windows of a (against the windows of b) into `out`;
/// `excl` >= 0 keeps window i from the windows k of b with |i - k| <= excl.
void finish_abjoin(const series_terms& a, const series_terms& b, bool normalize, kept& best,
                   const profile_out& out, base::stop_flag* stop, std::int64_t excl = -1);

/// A self-join's k-nearest-neighbour lists (`left`: pairs with earlier windows, `right`: with
/// later ones) into `out`: window i's k neighbours at out.distance and out.index + i k, nearest
/// first, ties to the lowest index, inf and -1 past the last one; the left and right parts (the
/// nearest earlier and later window) exactly as finish_selfjoin gives them.
void finish_selfjoin_lists(const series_terms& s, std::uint64_t excl, bool normalize,
                           const kept_lists& left, const kept_lists& right, const profile_out& out,
                           base::stop_flag* stop);

/// An AB-join's k-nearest-neighbour lists for the windows of a into out.distance and out.index
/// (k entries per window, as finish_selfjoin_lists writes them).
void finish_abjoin_lists(const series_terms& a, const series_terms& b, bool normalize,
                         const kept_lists& best, const profile_out& out, base::stop_flag* stop);

/// One side of window i of a self-join of s, finished as finish_selfjoin finishes every side:
/// its neighbours are the windows [a, b), `value` and `index` what the walk kept, and
/// `first_constant` and `first_valid` the lowest constant window and the lowest window without
/// a missing value in [a, b) (b or more for none); `copies` finds exact copies among s's
/// windows. Returns the distance and the index (-1 for none).
std::pair<double, std::int64_t> finish_window(const series_terms& s, std::uint64_t i,
                                              std::uint64_t a, std::uint64_t b, double value,
                                              double index, std::uint64_t first_constant,
                                              std::uint64_t first_valid, const copy_index& copies,
                                              bool normalize);

}  // namespace robust
