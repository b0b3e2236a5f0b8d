// The package engine's multidimensional self-join, for Python (registered by engine.cpp): the
// whole join, and its walk over a range of rows and its finish apart, for a cluster.
#include "bindings/multi.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/engine_arrays.hpp"
#include "bindings/interrupts.hpp"
#include "robust/multi.hpp"
#include "robust/seeds.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using series_batch =
    nb::ndarray<const double, nb::numpy, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
using dimensions =
    nb::ndarray<const std::int64_t, nb::numpy, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

/// The options of a call, checked: a window that fits, and `order` a permutation of the
/// dimensions with at most all of them fixed.
robust::multi_options options_of(const series_batch& T, std::uint64_t m, bool normalize,
                                 std::uint64_t exclusion, const dimensions& order,
                                 std::uint64_t fixed, bool discords) {
    const std::uint64_t d = T.shape(0);
    bindings::check_window(m, T.shape(1));
    // `fixed` may equal d, which fixes every row, but not exceed it. A `fixed` above d throws the
    // same message as an `order` of the wrong length.
    if (order.shape(0) != d || fixed > d) throw std::invalid_argument("order: one entry per row");
    robust::multi_options o{normalize, exclusion, discords, {}, fixed};
    // `seen` marks each row index as it is taken. With exactly d entries and no value negative,
    // out of range or repeated, `order` is a permutation. For example, d = 3 with order [2, 0, 2]
    // throws at t = 2 because seen[2] is already set.
    std::vector<unsigned char> seen(d, 0);
    for (std::uint64_t t = 0; t < d; ++t) {
        const std::int64_t v = order.data()[t];
        // The negative test comes first, and the range test comes before `seen` is indexed.
        // Without this order, a negative value cast to unsigned would index far past `seen`.
        if (v < 0 || static_cast<std::uint64_t>(v) >= d || seen[static_cast<std::uint64_t>(v)]) {
            throw std::invalid_argument("order must list every row once");
        }
        seen[static_cast<std::uint64_t>(v)] = 1;
        // The rows are kept in the order the caller listed them, not sorted.
        o.order.push_back(static_cast<std::uint64_t>(v));
    }
    return o;
}

nb::tuple multi_selfjoin(series_batch T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                         dimensions order, std::uint64_t fixed, bool discords) {
    // The options are checked first, which passes m through check_window before n - m + 1 is
    // formed below.
    const robust::multi_options o = options_of(T, m, normalize, exclusion, order, fixed, discords);
    // l is the number of windows per row: n = 100 and m = 10 give l = 91.
    const std::uint64_t d = T.shape(0), n = T.shape(1), l = n - m + 1;
    // Both outputs are flat d * l buffers in row-major order, row j at offset j * l, which the
    // engine fills in place. They go back to numpy with shape (d, l).
    std::vector<double> distance(d * l);
    std::vector<std::int64_t> index(d * l);
    // Each call makes its own stop_flag and hands its address to the engine. No stop state
    // outlives the call.
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::multi_selfjoin(T.data(), d, n, m, o, distance.data(), index.data(), &stop);
    });
    return nb::make_tuple(bindings::to_numpy(std::move(distance), {d, l}),
                          bindings::to_numpy(std::move(index), {d, l}));
}

nb::tuple multi_walk(series_batch T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                     dimensions order, std::uint64_t fixed, bool discords, std::uint64_t row_begin,
                     std::uint64_t row_end) {
    // A walk is checked exactly as a whole join, so it must get the same options that its
    // multi_finish call will get.
    const robust::multi_options o = options_of(T, m, normalize, exclusion, order, fixed, discords);
    const std::uint64_t d = T.shape(0), n = T.shape(1), l = n - m + 1;
    // Only row_begin is held to the seeding grid; row_end is passed on unchecked. Row 0 always
    // passes.
    if (row_begin % robust::seed_grid(m) != 0) {
        throw std::invalid_argument("row_begin must lie on the seeding grid");
    }
    // `kept` is filled by the engine's walk and moved out in four (d, l) arrays.
    robust::multi_kept kept;
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        kept = robust::multi_walk(T.data(), d, n, m, o, row_begin, row_end, &stop);
    });
    // The tuple order (col_value, col_index, row_value, row_index) is the order in which
    // multi_finish takes these arrays back.
    return nb::make_tuple(bindings::to_numpy(std::move(kept.col_value), {d, l}),
                          bindings::to_numpy(std::move(kept.col_index), {d, l}),
                          bindings::to_numpy(std::move(kept.row_value), {d, l}),
                          bindings::to_numpy(std::move(kept.row_index), {d, l}));
}

using kept_array =
    nb::ndarray<const double, nb::numpy, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

nb::tuple multi_finish(series_batch T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                       dimensions order, std::uint64_t fixed, bool discords, kept_array col_value,
                       kept_array col_index, kept_array row_value, kept_array row_index) {
    // The kept arrays are checked only by shape. T, m and the options must match those of the
    // walks that produced them, or the finish merges unrelated values.
    const robust::multi_options o = options_of(T, m, normalize, exclusion, order, fixed, discords);
    const std::uint64_t d = T.shape(0), n = T.shape(1), l = n - m + 1;
    robust::multi_kept kept;
    // The kept record carries its own sizes. They come from T here, and every array below is
    // checked against them.
    kept.d = d;
    kept.l = l;
    // Each argument is paired with the kept member it fills. The index arrays arrive as doubles,
    // like the values, because the kept members hold them that way.
    for (auto [from, into] :
         {std::pair{&col_value, &kept.col_value}, std::pair{&col_index, &kept.col_index},
          std::pair{&row_value, &kept.row_value}, std::pair{&row_index, &kept.row_index}}) {
        // Any shape mismatch throws before the engine runs, so nothing is half-filled when an
        // error is raised.
        if (from->shape(0) != d || from->shape(1) != l) {
            throw std::invalid_argument(
                "kept entries: one row per dimension, one column per window");
        }
        // The arrays are C-contiguous, so exactly d * l values are read straight from the start
        // pointer.
        into->assign(from->data(), from->data() + d * l);
    }
    std::vector<double> distance(d * l);
    std::vector<std::int64_t> index(d * l);
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::multi_finish(T.data(), d, n, m, o, kept, distance.data(), index.data(), &stop);
    });
    return nb::make_tuple(bindings::to_numpy(std::move(distance), {d, l}),
                          bindings::to_numpy(std::move(index), {d, l}));
}

}  // namespace

namespace bindings {

void register_multi(nb::module_& mod) {
    // The keyword names given here are the Python argument names, in the order callers may pass
    // them positionally.
    mod.def("multi_selfjoin", &multi_selfjoin, "T"_a, "m"_a, "normalize"_a, "exclusion"_a,
            "order"_a, "fixed"_a, "discords"_a,
            "Multidimensional self-join of the rows of T: (distance, index) of shape (d, l), "
            "row j the best j + 1 dimensions; order lists the rows, the first `fixed` of them "
            "in every subspace.");
    mod.def("multi_walk", &multi_walk, "T"_a, "m"_a, "normalize"_a, "exclusion"_a, "order"_a,
            "fixed"_a, "discords"_a, "row_begin"_a, "row_end"_a,
            "The walk of multi_selfjoin over rows [row_begin, row_end) of the triangle "
            "(row_begin on the seeding grid): the kept (col_value, col_index, row_value, "
            "row_index), each (d, l).");
    mod.def("multi_finish", &multi_finish, "T"_a, "m"_a, "normalize"_a, "exclusion"_a, "order"_a,
            "fixed"_a, "discords"_a, "col_value"_a, "col_index"_a, "row_value"_a, "row_index"_a,
            "The profile of multi_selfjoin from what its walks kept, merged.");
}

}  // namespace bindings
