// The tavirel package's engine, tavirel._engine: the profile joins with indices, the window
// statistics, and which kernels run. Arguments arrive checked by the package; the checks here
// only keep a wrong call from reaching the engine.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/engine_arrays.hpp"
#include "bindings/interrupts.hpp"
#include "bindings/left_discords.hpp"
#include "bindings/multi.hpp"
#include "bindings/refinement.hpp"
#include "robust/finish.hpp"
#include "robust/joins.hpp"
#include "robust/kept.hpp"
#include "robust/stream.hpp"
#include "robust/terms.hpp"
#include "robust/tiles.hpp"
#include "robust/walks.hpp"
#include "walk/geometry.hpp"
#include "walk/isa.hpp"
#include "walk/keep.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using bindings::check_window;
using bindings::series;
using bindings::to_numpy;
using series_batch =
    nb::ndarray<const double, nb::numpy, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
using flags = nb::ndarray<const std::uint8_t, nb::numpy, nb::c_contig, nb::device::cpu>;

using kept_side = nb::ndarray<double, nb::numpy, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

// Checks a tile's entries against a kept side, then passes pointers offset by start to
// robust::merge_kept, which writes through value.data(), and index->data() when given, in place.
void merge_kept(kept_side value, std::optional<kept_side> index, std::uint64_t start,
                series other_value, std::optional<series> other_index, bool normalize) {
    const std::uint64_t l = value.shape(0), count = other_value.shape(0);
    // start > l is tested first, so l - start cannot wrap, and start + count is never formed, so
    // it cannot overflow. Example: l = 10 and start = 7 accept at most 3 entries, and count = 4
    // throws.
    if (start > l || count > l - start) throw std::invalid_argument("entries out of range");
    // Indices must come on both sides or on neither. Each index array must match its own value
    // array: l entries for the kept side, count for the tile.
    if (index.has_value() != other_index.has_value() ||
        (index && (index->shape(0) != l || other_index->shape(0) != count))) {
        throw std::invalid_argument("indices do not match the values");
    }
    robust::merge_kept(value.data() + start, index ? index->data() + start : nullptr,
                       other_value.data(), other_index ? other_index->data() : nullptr, count,
                       normalize);
}

using kept_lists_side =
    nb::ndarray<double, nb::numpy, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

// The list form of merge_kept. Each window holds k entries in one row of a (windows, k) array, so
// window start begins start * k doubles into the flat data.
void merge_kept_lists(kept_lists_side value, kept_lists_side index, std::uint64_t start,
                      series_batch other_value, series_batch other_index, bool normalize) {
    // All four arrays must share the width k, and the tile's index must have as many rows as its
    // values. Only then is the range tested, on rows.
    const std::uint64_t l = value.shape(0), k = value.shape(1), count = other_value.shape(0);
    if (index.shape(0) != l || index.shape(1) != k || other_value.shape(1) != k ||
        other_index.shape(0) != count || other_index.shape(1) != k) {
        throw std::invalid_argument("lists and indices must all keep k entries per window");
    }
    if (start > l || count > l - start) throw std::invalid_argument("entries out of range");
    robust::merge_kept_lists(value.data() + start * k, index.data() + start * k, other_value.data(),
                             other_index.data(), count, k, normalize);
}

/// The arrays of a profile of `count` entries, with `k` neighbours per entry in `distance` and
/// `index`, and where the engine writes them.
struct profile_arrays {
    // distance and index hold count * k values, the k of one window side by side. The four side
    // arrays hold one value per window.
    std::vector<double> distance, left_distance, right_distance;
    std::vector<std::int64_t> index, left_index, right_index;
    // What was asked, kept apart from the arrays: with no entries they are all empty.
    bool indices, sides;
    std::uint64_t k;

    // Example: count 100 with indices, sides and k = 3 gives distance and index of 300 values and
    // four side arrays of 100. Without indices or sides, only distance is allocated.
    profile_arrays(std::uint64_t count, bool indices, bool sides, std::uint64_t k = 1)
        : distance(count * k),
          left_distance(sides ? count : 0),
          right_distance(sides ? count : 0),
          index(indices ? count * k : 0),
          left_index(sides ? count : 0),
          right_index(sides ? count : 0),
          indices(indices),
          sides(sides),
          k(k) {}

    // Empty vectors are passed as null pointers, so an output that was not asked for has no
    // buffer.
    robust::profile_out out() {
        auto ptr = [](auto& v) { return v.empty() ? nullptr : v.data(); };
        return {ptr(distance),   ptr(index),          ptr(left_distance),
                ptr(left_index), ptr(right_distance), ptr(right_index)};
    }

    /// The arrays of the given shape; distance and index with a last axis of k when k > 1.
    nb::object result(std::initializer_list<std::size_t> shape) {
        // The extra axis of k goes only on distance and index. The side arrays always keep the
        // plain shape.
        std::vector<std::size_t> listed(shape);
        if (k > 1) listed.push_back(k);
        auto lists = [&](auto&& v) { return to_numpy(std::move(v), listed); };
        // There are three return forms: the distance array alone without indices, a pair
        // (distance, index) with indices but no sides, and six arrays with both.
        if (!indices) return lists(std::move(distance));
        if (!sides) return nb::make_tuple(lists(std::move(distance)), lists(std::move(index)));
        return nb::make_tuple(
            lists(std::move(distance)), lists(std::move(index)),
            to_numpy(std::move(left_distance), shape), to_numpy(std::move(left_index), shape),
            to_numpy(std::move(right_distance), shape), to_numpy(std::move(right_index), shape));
    }
};

/// The windows a caller counts as constant, one flag per window (see robust::make_terms): null
/// for none; throws unless it has `windows` entries.
const unsigned char* flat_of(const std::optional<flags>& flat, std::uint64_t windows) {
    if (!flat) return nullptr;
    // size() counts every element whatever the array's shape. Example: a self-join of n = 10 and m
    // = 3 needs exactly 8 flags.
    if (flat->size() != windows) throw std::invalid_argument("one constant flag per window");
    return flat->data();
}

/// k as the engine takes it: at least 1, and more than 1 only with indices.
void check_k(std::uint64_t k, bool indices) {
    // Example: k = 0 always throws, and k = 3 passes with indices and throws without them.
    if (k < 1 || (k > 1 && !indices)) {
        throw std::invalid_argument("k must be at least 1, and more than 1 only with indices");
    }
}

// Left and right sides are asked for exactly when indices are, so the result is the distances
// alone or six arrays. With k > 1, distance and index get shape (l, k).
nb::object selfjoin(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                    bool indices, std::uint64_t k, std::optional<flags> flat) {
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    check_k(k, indices);
    profile_arrays arrays(n - m + 1, indices, indices, k);
    const robust::profile_out out = arrays.out();
    // The flags pointer stays valid for the whole join because flat is a parameter that outlives
    // the call. It is null when no flags were given.
    const robust::join_options options{normalize, exclusion, k, flat_of(flat, n - m + 1)};
    // The stop flag is built inside the lambda, so it takes whatever poll function is installed on
    // the thread while the call runs; a stop_flag reads the poll only when it is constructed.
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::selfjoin(T.data(), n, m, options, out, &stop);
    });
    return arrays.result({n - m + 1});
}

// Every row has n values. The flags cover the batch's windows as one flat run of batch * l, row
// b's starting at b * l. Results are shaped (batch, l), or (batch, l, k).
nb::object selfjoin_batch(series_batch T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                          bool indices, std::uint64_t k, std::optional<flags> flat) {
    const std::uint64_t batch = T.shape(0), n = T.shape(1);
    check_window(m, n);
    check_k(k, indices);
    const std::uint64_t l = n - m + 1;
    profile_arrays arrays(batch * l, indices, indices, k);
    const robust::profile_out out = arrays.out();
    const robust::join_options options{normalize, exclusion, k, flat_of(flat, batch * l)};
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::selfjoin_batch(T.data(), batch, n, m, options, out, &stop);
    });
    return arrays.result({batch, l});
}

// One entry per window of T1, with no left and right sides.
nb::object abjoin(series T1, series T2, std::uint64_t m, bool normalize, bool indices,
                  std::uint64_t k, std::int64_t exclusion, std::optional<flags> flat1,
                  std::optional<flags> flat2) {
    const std::uint64_t n1 = T1.shape(0), n2 = T2.shape(0);
    check_window(m, n1);
    check_window(m, n2);
    check_k(k, indices);
    // A nonnegative exclusion is allowed only with k = 1. A negative one means none and is passed
    // on as -1.
    if (exclusion >= 0 && k > 1) throw std::invalid_argument("an exclusion zone with k = 1 only");
    profile_arrays arrays(n1 - m + 1, indices, false, k);
    const robust::profile_out out = arrays.out();
    // Each series' flags are checked against its own window count: n1 - m + 1 for T1 and n2 - m +
    // 1 for T2.
    const robust::ab_options options{normalize, k, exclusion < 0 ? -1 : exclusion,
                                     flat_of(flat1, n1 - m + 1), flat_of(flat2, n2 - m + 1)};
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::abjoin(T1.data(), n1, T2.data(), n2, m, options, out, &stop);
    });
    return arrays.result({n1 - m + 1});
}

// Returns (mean, std) with one entry per window, so m = n gives arrays of one value.
nb::tuple mean_std(series T, std::uint64_t m) {
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    std::vector<double> mean(n - m + 1), std(n - m + 1);
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::mean_std(T.data(), n, m, mean.data(), std.data(), &stop);
    });
    return nb::make_tuple(to_numpy(std::move(mean), {n - m + 1}),
                          to_numpy(std::move(std), {n - m + 1}));
}

// Q is the window. Its length m is checked against n, and out gets n - m + 1 dot products.
nb::object sliding_dot(series T, series Q) {
    const std::uint64_t n = T.shape(0), m = Q.shape(0);
    check_window(m, n);
    std::vector<double> out(n - m + 1);
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::sliding_dot(T.data(), n, Q.data(), m, out.data(), &stop);
    });
    return to_numpy(std::move(out), {n - m + 1});
}

// Tiles and their finish, for joins spread over many processes (tavirel.distributed): each
// tile returns its kept sides, the caller merges them and finishes the join.

/// A kept side as float64 arrays: values, and indices (None without).
nb::tuple kept_arrays(robust::kept&& k) {
    // A side without indices gets None in place of its index array, so the pair always has two
    // slots.
    const std::size_t count = k.value.size();
    nb::object index = k.indexed() ? to_numpy(std::move(k.index), {count}) : nb::none();
    return nb::make_tuple(to_numpy(std::move(k.value), {count}), index);
}

/// Lists of k entries per window as float64 arrays of shape (windows, k): values, indices.
nb::tuple list_arrays(robust::kept_lists&& k) {
    // value and index are flat runs of count * k entries, reshaped to (count, k) so that each
    // window's entries form one row.
    const std::size_t count = k.size(), width = k.k;
    return nb::make_tuple(to_numpy(std::move(k.value), {count, width}),
                          to_numpy(std::move(k.index), {count, width}));
}

// The slice points into T's memory, so T must outlive any use of it. first, pad and exponent are
// passed on as the caller gave them.
robust::series_slice slice_of(const series& T, std::uint64_t first, std::uint64_t pad,
                              int exponent) {
    return {T.data(), T.shape(0), first, pad, exponent};
}

// Computes one tile with a null stop flag, so it always runs to its end. It returns four slots:
// the column side's values and indices, then the row side's, or None twice when two_sided is
// false. With k > 1 the sides come from col_lists and row_lists as (windows, k) arrays, otherwise
// from cols and rows.
nb::tuple join_tile(series R, std::uint64_t row_first, std::uint64_t row_pad,
                    std::optional<series> C, std::uint64_t col_first, std::uint64_t col_pad,
                    std::uint64_t m, bool normalize, bool indices, bool two_sided,
                    std::uint64_t columns, std::uint64_t row_begin, std::uint64_t row_end,
                    std::int64_t diag_lo, std::int64_t diag_hi, std::uint64_t k, int row_exponent,
                    int col_exponent) {
    check_k(k, indices);
    const robust::series_slice rows = slice_of(R, row_first, row_pad, row_exponent);
    std::optional<robust::series_slice> cols;
    // When C is absent, the tile joins R with itself, and walk_tile gets a null column slice.
    if (C) cols = slice_of(*C, col_first, col_pad, col_exponent);
    // sides is declared outside the block so its result survives it. The interpreter lock is taken
    // back at the block's end, before any Python object is built from it.
    robust::tile_sides sides;
    {
        // Tiles run on worker threads, where Python runs no signal handler: no poll for one,
        // which would take the interpreter lock from the worker's own threads every few
        // milliseconds and wait for it.
        nb::gil_scoped_release unlocked;
        sides = robust::walk_tile(rows, cols ? &*cols : nullptr, m, normalize, indices, two_sided,
                                  {columns, row_begin, row_end, diag_lo, diag_hi}, nullptr, k);
    }
    if (k > 1) {
        nb::tuple col_side = list_arrays(std::move(sides.col_lists));
        if (!two_sided) return nb::make_tuple(col_side[0], col_side[1], nb::none(), nb::none());
        nb::tuple row_side = list_arrays(std::move(sides.row_lists));
        return nb::make_tuple(col_side[0], col_side[1], row_side[0], row_side[1]);
    }
    nb::tuple col_side = kept_arrays(std::move(sides.cols));
    if (!two_sided) return nb::make_tuple(col_side[0], col_side[1], nb::none(), nb::none());
    nb::tuple row_side = kept_arrays(std::move(sides.rows));
    return nb::make_tuple(col_side[0], col_side[1], row_side[0], row_side[1]);
}

/// A kept side from arrays of l entries; `index` empty for none.
robust::kept kept_of(const series& value, const series& index, std::uint64_t l) {
    // An empty index array means no indices; any other index must have exactly l entries, as must
    // value. Example: l = 8 accepts an index of 0 or 8 entries and throws on 5.
    if (value.shape(0) != l || (index.shape(0) != 0 && index.shape(0) != l)) {
        throw std::invalid_argument("a kept side must have one entry per window");
    }
    robust::kept k;
    k.value.assign(value.data(), value.data() + l);
    k.index.assign(index.data(), index.data() + index.shape(0));
    return k;
}

/// Distances only: the partners of the windows whose kept value is near zero, -1 for the others
/// (what join_tile gives as indices without indices, merged), become the kept side's records.
void with_near(robust::kept& k, const std::optional<series>& near) {
    // None leaves the side unchanged. Otherwise the partners must come one per window, for a side
    // without indices, and are copied into a vector for with_near_partners.
    if (!near) return;
    if (near->shape(0) != k.value.size() || k.indexed()) {
        throw std::invalid_argument("near partners need one entry per window and no indices");
    }
    k.with_near_partners(std::vector<double>(near->data(), near->data() + near->shape(0)));
}

// Whether the left side has indices decides the whole result. With them, the right side is read
// and six arrays are returned. Without them, the right arrays are never read, left_value with its
// near partners is finished alone, and only distances are returned.
nb::object finish_selfjoin(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                           series left_value, series left_index, series right_value,
                           series right_index, std::optional<series> near) {
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    const std::uint64_t l = n - m + 1;
    robust::kept left = kept_of(left_value, left_index, l);
    with_near(left, near);
    // This is read after with_near, which throws when near is given for a side that has indices.
    const bool indices = left.indexed();
    robust::kept right = indices ? kept_of(right_value, right_index, l) : robust::kept();
    profile_arrays arrays(l, indices, indices);
    const robust::profile_out out = arrays.out();
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        // The terms are built inside the interruptible lambda and given the stop flag, so building
        // them can be stopped as well as finishing.
        const robust::series_terms s = robust::make_terms(T.data(), n, m, normalize, &stop);
        robust::finish_selfjoin(s, exclusion, normalize, left, right, out, &stop);
    });
    return arrays.result({l});
}

/// Lists of k entries per window from arrays of shape (l, k).
robust::kept_lists lists_of(const series_batch& value, const series_batch& index, std::uint64_t l) {
    // k is read from value's second axis and must be at least 2; one neighbour per window goes
    // through kept_of instead. Both arrays must have shape (l, k).
    const std::uint64_t k = value.shape(1);
    if (value.shape(0) != l || index.shape(0) != l || index.shape(1) != k || k < 2) {
        throw std::invalid_argument("kept lists must have k > 1 entries for every window");
    }
    robust::kept_lists lists;
    lists.k = k;
    lists.value.assign(value.data(), value.data() + l * k);
    lists.index.assign(index.data(), index.data() + l * k);
    return lists;
}

// The result always has indices and sides. Both sides must keep the same k, which becomes the last
// axis of distance and index.
nb::object finish_selfjoin_lists(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                                 series_batch left_value, series_batch left_index,
                                 series_batch right_value, series_batch right_index) {
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    const std::uint64_t l = n - m + 1;
    const robust::kept_lists left = lists_of(left_value, left_index, l);
    const robust::kept_lists right = lists_of(right_value, right_index, l);
    if (right.k != left.k) throw std::invalid_argument("both sides must keep k entries");
    profile_arrays arrays(l, true, true, left.k);
    const robust::profile_out out = arrays.out();
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        const robust::series_terms s = robust::make_terms(T.data(), n, m, normalize);
        robust::finish_selfjoin_lists(s, exclusion, normalize, left, right, out, &stop);
    });
    return arrays.result({l});
}

/// An AB-join from what its tiles kept, `best` (a kept side, or kept lists), finished on the
/// terms the whole join computes.
template <class Kept>
nb::object finish_ab(const series& T1, const series& T2, std::uint64_t m, bool normalize,
                     Kept& best) {
    // One template serves both kept forms. Kept lists always carry indices and bring their own k.
    // A kept side has k = 1 and indices only if it was given some. AB-joins have no left and right
    // sides.
    constexpr bool lists = std::is_same_v<Kept, robust::kept_lists>;
    const std::uint64_t n1 = T1.shape(0), n2 = T2.shape(0);
    bool indices = true;
    std::uint64_t k = 1;
    if constexpr (lists) {
        k = best.k;
    } else {
        indices = best.indexed();
    }
    profile_arrays arrays(n1 - m + 1, indices, false, k);
    const robust::profile_out out = arrays.out();
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        // ab_terms yields the terms of T1 and of T2 as a pair, passed to the finish in that order.
        const auto terms = robust::ab_terms(T1.data(), n1, T2.data(), n2, m, normalize, &stop);
        if constexpr (lists) {
            robust::finish_abjoin_lists(terms.first, terms.second, normalize, best, out, &stop);
        } else {
            robust::finish_abjoin(terms.first, terms.second, normalize, best, out, &stop);
        }
    });
    return arrays.result({n1 - m + 1});
}

nb::object finish_abjoin_lists(series T1, series T2, std::uint64_t m, bool normalize,
                               series_batch value, series_batch index) {
    // Both windows are checked before lists_of uses T1.shape(0) - m + 1 as l, which would wrap if
    // m exceeded T1's length.
    check_window(m, T1.shape(0));
    check_window(m, T2.shape(0));
    robust::kept_lists best = lists_of(value, index, T1.shape(0) - m + 1);
    return finish_ab(T1, T2, m, normalize, best);
}

nb::object finish_abjoin(series T1, series T2, std::uint64_t m, bool normalize, series value,
                         series index, std::optional<series> near) {
    // As for the lists, both checks come before T1.shape(0) - m + 1 is formed.
    check_window(m, T1.shape(0));
    check_window(m, T2.shape(0));
    robust::kept best = kept_of(value, index, T1.shape(0) - m + 1);
    with_near(best, near);
    return finish_ab(T1, T2, m, normalize, best);
}

/// A profile that grows as values arrive (robust::stream), for Python: calls run one at a time,
/// the long ones with the interpreter lock released and Ctrl-C heard.
class stream_handle {
  public:
    // keep = 0 skips both limits. Otherwise the window and the starting values must both fit in
    // keep. Example: keep = 100 and m = 10 accept up to 100 starting values and throw on 101. m =
    // 0 always throws.
    stream_handle(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                  std::uint64_t keep, std::uint64_t first) {
        const std::uint64_t n = T.shape(0);
        if (m < 1 || (keep != 0 && (keep < m || n > keep))) {
            throw std::invalid_argument("window size or values kept out of range");
        }
        // The engine is built inside the interruptible call, so building it from a long T can be
        // stopped.
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_ = std::make_unique<robust::stream>(
                T.data(), n, m, robust::join_options{normalize, exclusion}, keep, first, &stop);
        });
    }

    /// The new windows' left distances and indices.
    nb::tuple update(series values) {
        // Buffers are sized for one window per value, then cut to the count update reports, which
        // can be smaller, for example when the values complete no window yet.
        const std::uint64_t count = values.shape(0);
        std::vector<double> distance(count);
        std::vector<std::int64_t> index(count);
        std::uint64_t added = 0;
        bindings::run_interruptible([&] {
            const auto lock = busy_.hold_released();
            base::stop_flag stop;
            added = engine_->update(values.data(), count, distance.data(), index.data(), &stop);
        });
        distance.resize(added);
        index.resize(added);
        return nb::make_tuple(to_numpy(std::move(distance), {added}),
                              to_numpy(std::move(index), {added}));
    }

    /// One value: the new window's left distance, or None when it completes no window.
    nb::object push(double value) {
        // A single value is handled without a poll: the interpreter lock is released by hand and
        // the engine gets a null stop flag. added is 0 when the value completes no window, which
        // returns None.
        double distance = 0.0;
        std::int64_t index = -1;
        std::uint64_t added = 0;
        {
            nb::gil_scoped_release unlocked;
            const auto lock = busy_.hold_released();
            added = engine_->update(&value, 1, &distance, &index, nullptr);
        }
        return added != 0 ? nb::cast(distance) : nb::none();
    }

    // The call lock is held for the whole call, including the window count read before the arrays
    // are sized, so no other call on this handle can change that count between sizing and filling.
    nb::object profile() {
        const auto lock = busy_.hold();
        const std::uint64_t l = engine_->windows();
        profile_arrays arrays(l, true, true);
        const robust::profile_out out = arrays.out();
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->profile(out, &stop);
        });
        return arrays.result({l});
    }

    // Copies the values kept into a new buffer of size() doubles.
    nb::object values() {
        const auto lock = busy_.hold();
        std::vector<double> out(engine_->size());
        engine_->values(out.data());
        return to_numpy(std::move(out));
    }

    nb::tuple arrivals() {
        const auto lock = busy_.hold();
        // One distance and one index per window kept, the buffers sized from windows() under the
        // same lock.
        const std::uint64_t l = engine_->windows();
        std::vector<double> distance(l);
        std::vector<std::int64_t> index(l);
        engine_->arrivals(distance.data(), index.data());
        return nb::make_tuple(to_numpy(std::move(distance), {l}), to_numpy(std::move(index), {l}));
    }

    std::uint64_t size() {
        const auto lock = busy_.hold();
        return engine_->size();
    }
    std::uint64_t first() {
        const auto lock = busy_.hold();
        return engine_->first();
    }
    std::uint64_t windows() {
        const auto lock = busy_.hold();
        return engine_->windows();
    }
    // first is the stream index of the oldest value kept, so first + size counts every value taken
    // in. Example: first 40 and size 60 give 100.
    std::uint64_t seen() {
        const auto lock = busy_.hold();
        return engine_->first() + engine_->size();
    }

  private:
    // Held by pointer so the constructor can build the engine inside the interruptible call rather
    // than in its member initializer list.
    std::unique_ptr<robust::stream> engine_;
    bindings::call_lock busy_;
};

}  // namespace

// The functions taking flat, flat1 or flat2 accept None for no flags. The left-discord, multi and
// refinement functions are added at the end by their own registrars.
NB_MODULE(_engine, mod) {
    mod.doc() = "The tavirel package's profile engine (use the functions of tavirel).";
    mod.def("selfjoin", &selfjoin, "T"_a, "m"_a, "normalize"_a, "exclusion"_a, "indices"_a,
            "k"_a = 1, "flat"_a.none() = nb::none(),
            "Self-join: distances, or (distance, index, left_distance, left_index, "
            "right_distance, right_index); with k > 1, distance and index of shape (l, k). "
            "flat: uint8 flags of the windows that count as constant besides those of equal "
            "values.");
    mod.def("selfjoin_batch", &selfjoin_batch, "T"_a, "m"_a, "normalize"_a, "exclusion"_a,
            "indices"_a, "k"_a = 1, "flat"_a.none() = nb::none(),
            "Self-joins of the rows of T, as selfjoin, arrays of shape (rows, l[, k]).");
    mod.def("abjoin", &abjoin, "T1"_a, "T2"_a, "m"_a, "normalize"_a, "indices"_a, "k"_a = 1,
            "exclusion"_a = -1, "flat1"_a.none() = nb::none(), "flat2"_a.none() = nb::none(),
            "For each window of T1 its k nearest windows of T2: distances, or (distance, "
            "index); exclusion >= 0 leaves out the windows of T2 within it of the window's own "
            "start.");
    mod.def("mean_std", &mean_std, "T"_a, "m"_a,
            "Mean and population standard deviation of every window.");
    mod.def("sliding_dot", &sliding_dot, "T"_a, "Q"_a,
            "Dot products of Q with every window of T, summed directly.");
    mod.def(
        "scale_exponents",
        [](series T1, std::optional<series> T2, bool normalize) {
            if (!T2) {
                const int e = robust::scale_exponent(T1.data(), T1.shape(0));
                return std::pair<int, int>{e, e};
            }
            return robust::join_exponents(T1.data(), T1.shape(0), T2->data(), T2->shape(0),
                                          normalize);
        },
        "T1"_a, "T2"_a.none(), "normalize"_a,
        "The powers of two a join scales its series' values by: (T1's, T2's) for an AB-join, "
        "the self-join's twice for T2 None.");
    mod.def("seed_grid", &robust::seed_grid, "m"_a,
            "Rows between two rows whose dot products are summed directly.");
    mod.def(
        "seed_lookback",
        [](std::uint64_t window, std::uint64_t m) {
            return robust::seed_lookback(window, robust::seed_grid(m));
        },
        "window"_a, "m"_a,
        "The first window a tile's slice must hold for its rows or columns from `window` on.");
    mod.def(
        "isa", [] { return std::string(walk::isa_name(walk::active_isa())); },
        "The instruction set of the kernels in use: 'avx512', 'avx2' or 'scalar'.");

    mod.def("join_tile", &join_tile, "R"_a, "row_first"_a, "row_pad"_a, "C"_a.none(), "col_first"_a,
            "col_pad"_a, "m"_a, "normalize"_a, "indices"_a, "two_sided"_a, "columns"_a,
            "row_begin"_a, "row_end"_a, "diag_lo"_a, "diag_hi"_a, "k"_a = 1, "row_exponent"_a = 0,
            "col_exponent"_a = 0,
            "One tile of a join: the rows [row_begin, row_end) against the windows of C (None: "
            "of R) on the diagonals [diag_lo, diag_hi), numbered as in the whole join, the values "
            "scaled by 2^row_exponent and 2^col_exponent as the whole join scales them "
            "(scale_exponents). Returns "
            "(column values, column indices, row values, row indices), kept as the engine keeps "
            "them (with k > 1, the k best of every window as arrays of shape (windows, k), best "
            "first; without indices, the partners of the windows whose value is near zero and -1 "
            "for the others, for finish_selfjoin and finish_abjoin); None for what was not "
            "asked. Runs to its end (no Ctrl-C): tiles are for "
            "worker threads.");
    mod.def("finish_selfjoin", &finish_selfjoin, "T"_a, "m"_a, "normalize"_a, "exclusion"_a,
            "left_value"_a, "left_index"_a, "right_value"_a, "right_index"_a,
            "near"_a.none() = nb::none(),
            "A self-join from its merged kept sides (empty index arrays: distances only, "
            "left_value holding both sides, and `near` the merged partners of its windows near "
            "zero), as selfjoin returns it.");
    mod.def("finish_abjoin", &finish_abjoin, "T1"_a, "T2"_a, "m"_a, "normalize"_a, "value"_a,
            "index"_a, "near"_a.none() = nb::none(),
            "An AB-join from its merged kept values (distances only: `near` as for "
            "finish_selfjoin), as abjoin returns it.");
    mod.def("finish_selfjoin_lists", &finish_selfjoin_lists, "T"_a, "m"_a, "normalize"_a,
            "exclusion"_a, "left_value"_a, "left_index"_a, "right_value"_a, "right_index"_a,
            "A self-join with k neighbours per window from its merged kept lists (arrays of "
            "shape (l, k), best first), as selfjoin(..., k=k) returns it.");
    mod.def("finish_abjoin_lists", &finish_abjoin_lists, "T1"_a, "T2"_a, "m"_a, "normalize"_a,
            "value"_a, "index"_a,
            "An AB-join with k neighbours per window from its merged kept lists, as abjoin(..., "
            "k=k) returns it.");
    mod.def(
        "kept_initial", [](bool normalize) { return walk::initial_value(normalize); },
        "normalize"_a, "The value of a kept entry that holds nothing yet.");
    mod.def("merge_kept", &merge_kept, "value"_a, "index"_a.none(), "start"_a, "other_value"_a,
            "other_index"_a.none(), "normalize"_a,
            "Offers entries start .. start + len(other_value) of a kept side (value, index; "
            "index None without indices) the entries of a tile, in place: each takes the tile's "
            "where it is strictly better, or as good from a lower index.");
    mod.def("merge_kept_lists", &merge_kept_lists, "value"_a, "index"_a, "start"_a, "other_value"_a,
            "other_index"_a, "normalize"_a,
            "Offers lists start .. start + len(other_value) of a kept side of k neighbours "
            "(value, index: arrays of shape (windows, k)) the lists of a tile, in place: each "
            "keeps the k best of both (the better value, then the lower index), the best first.");
    // The Python-facing stream class. Every property takes the call lock, so reads never overlap
    // an update on the same handle.
    nb::class_<stream_handle>(
        mod, "Stream", "A self-join profile that grows as values arrive (use tavirel.Stream).")
        .def(nb::init<series, std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t>(),
             "T"_a, "m"_a, "normalize"_a, "exclusion"_a, "keep"_a, "first"_a)
        .def("update", &stream_handle::update, "values"_a,
             "Appends values: (left distance, left index) of every new window.")
        .def("push", &stream_handle::push, "value"_a,
             "Appends one value: the new window's left distance, or None.")
        .def("profile", &stream_handle::profile,
             "The self-join of the values kept, as selfjoin(..., indices=True).")
        .def("values", &stream_handle::values, "The values kept.")
        .def("arrivals", &stream_handle::arrivals,
             "(left distance, left index) of every window kept, as at its arrival.")
        .def_prop_ro("size", &stream_handle::size, "Values kept.")
        .def_prop_ro("first", &stream_handle::first, "Stream index of the oldest value kept.")
        .def_prop_ro("windows", &stream_handle::windows, "Windows of the values kept.")
        .def_prop_ro("seen", &stream_handle::seen, "Values taken in since the stream began.");
    bindings::register_left_discords(mod);
    bindings::register_multi(mod);
    bindings::register_refinement(mod);
}
