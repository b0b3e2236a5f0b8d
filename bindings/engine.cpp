// The tavirel package's engine, tavirel._engine: the profile joins with indices, the window
// statistics, and which kernels run. Arguments arrive checked by the package; the checks here
// only keep a wrong call from reaching the engine.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/isa.hpp"
#include "bindings/interrupts.hpp"
#include "robust/profile.hpp"
#include "robust/stream.hpp"
#include "robust/terms.hpp"
#include "robust/walks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using series = nb::ndarray<const double, nb::numpy, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using series_batch =
    nb::ndarray<const double, nb::numpy, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

/// A vector handed to NumPy without a copy: the array owns it through a capsule.
template <class T>
nb::object to_numpy(std::vector<T>&& data, std::initializer_list<std::size_t> shape) {
    auto* owned = new std::vector<T>(std::move(data));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(owned->data(), shape.size(), shape.begin(), owner));
}

void check_window(std::uint64_t m, std::uint64_t n) {
    if (m < 1 || m > n) throw std::invalid_argument("window size out of range");
}

/// The arrays of a profile of `count` entries, and where the engine writes them.
struct profile_arrays {
    std::vector<double> distance, left_distance, right_distance;
    std::vector<std::int64_t> index, left_index, right_index;

    profile_arrays(std::uint64_t count, bool indices, bool sides)
        : distance(count),
          left_distance(sides ? count : 0),
          right_distance(sides ? count : 0),
          index(indices ? count : 0),
          left_index(sides ? count : 0),
          right_index(sides ? count : 0) {}

    robust::profile_out out() {
        auto ptr = [](auto& v) { return v.empty() ? nullptr : v.data(); };
        return {ptr(distance),   ptr(index),          ptr(left_distance),
                ptr(left_index), ptr(right_distance), ptr(right_index)};
    }

    nb::object result(std::initializer_list<std::size_t> shape) {
        if (index.empty()) return to_numpy(std::move(distance), shape);
        if (left_index.empty()) {
            return nb::make_tuple(to_numpy(std::move(distance), shape),
                                  to_numpy(std::move(index), shape));
        }
        return nb::make_tuple(
            to_numpy(std::move(distance), shape), to_numpy(std::move(index), shape),
            to_numpy(std::move(left_distance), shape), to_numpy(std::move(left_index), shape),
            to_numpy(std::move(right_distance), shape), to_numpy(std::move(right_index), shape));
    }
};

nb::object selfjoin(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                    bool indices) {
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    profile_arrays arrays(n - m + 1, indices, indices);
    const robust::profile_out out = arrays.out();
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::selfjoin(T.data(), n, m, {normalize, exclusion}, out, &stop);
    });
    return arrays.result({n - m + 1});
}

nb::object selfjoin_batch(series_batch T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                          bool indices) {
    const std::uint64_t batch = T.shape(0), n = T.shape(1);
    check_window(m, n);
    const std::uint64_t l = n - m + 1;
    profile_arrays arrays(batch * l, indices, indices);
    const robust::profile_out out = arrays.out();
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::selfjoin_batch(T.data(), batch, n, m, {normalize, exclusion}, out, &stop);
    });
    return arrays.result({batch, l});
}

nb::object abjoin(series T1, series T2, std::uint64_t m, bool normalize, bool indices) {
    const std::uint64_t n1 = T1.shape(0), n2 = T2.shape(0);
    check_window(m, n1);
    check_window(m, n2);
    profile_arrays arrays(n1 - m + 1, indices, false);
    const robust::profile_out out = arrays.out();
    bindings::run_interruptible([&] {
        base::stop_flag stop;
        robust::abjoin(T1.data(), n1, T2.data(), n2, m, normalize, out, &stop);
    });
    return arrays.result({n1 - m + 1});
}

nb::tuple mean_std(series T, std::uint64_t m) {
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    std::vector<double> mean(n - m + 1), std(n - m + 1);
    bindings::run_interruptible([&] { robust::mean_std(T.data(), n, m, mean.data(), std.data()); });
    return nb::make_tuple(to_numpy(std::move(mean), {n - m + 1}),
                          to_numpy(std::move(std), {n - m + 1}));
}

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

/// A profile that grows as values arrive (robust::stream), for Python: calls run one at a time,
/// the long ones with the interpreter lock released and Ctrl-C heard.
class stream_handle {
  public:
    stream_handle(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                  std::uint64_t keep, std::uint64_t first) {
        const std::uint64_t n = T.shape(0);
        if (m < 1 || (keep != 0 && (keep < m || n > keep))) {
            throw std::invalid_argument("window size or values kept out of range");
        }
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_ = std::make_unique<robust::stream>(
                T.data(), n, m, robust::join_options{normalize, exclusion}, keep, first, &stop);
        });
    }

    /// The new windows' left distances and indices.
    nb::tuple update(series values) {
        const std::uint64_t count = values.shape(0);
        std::vector<double> distance(count);
        std::vector<std::int64_t> index(count);
        std::uint64_t added = 0;
        bindings::run_interruptible([&] {
            const std::lock_guard<std::mutex> lock(busy_);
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
        double distance = 0.0;
        std::int64_t index = -1;
        std::uint64_t added = 0;
        {
            nb::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> lock(busy_);
            added = engine_->update(&value, 1, &distance, &index, nullptr);
        }
        return added != 0 ? nb::cast(distance) : nb::none();
    }

    nb::object profile() {
        const auto lock = hold();
        const std::uint64_t l = engine_->windows();
        if (l == 0) {  // the arrays' result would be one empty array
            const auto none = [] { return to_numpy(std::vector<double>(), {0}); };
            const auto no_index = [] { return to_numpy(std::vector<std::int64_t>(), {0}); };
            return nb::make_tuple(none(), no_index(), none(), no_index(), none(), no_index());
        }
        profile_arrays arrays(l, true, true);
        const robust::profile_out out = arrays.out();
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->profile(out, &stop);
        });
        return arrays.result({l});
    }

    nb::object values() {
        const auto lock = hold();
        std::vector<double> out(engine_->size());
        engine_->values(out.data());
        return to_numpy(std::move(out), {out.size()});
    }

    nb::tuple arrivals() {
        const auto lock = hold();
        const std::uint64_t l = engine_->windows();
        std::vector<double> distance(l);
        std::vector<std::int64_t> index(l);
        engine_->arrivals(distance.data(), index.data());
        return nb::make_tuple(to_numpy(std::move(distance), {l}), to_numpy(std::move(index), {l}));
    }

    std::uint64_t size() {
        const auto lock = hold();
        return engine_->size();
    }
    std::uint64_t first() {
        const auto lock = hold();
        return engine_->first();
    }
    std::uint64_t windows() {
        const auto lock = hold();
        return engine_->windows();
    }

  private:
    /// The stream to this call alone. The lock is waited for without the interpreter lock: a
    /// call holding it takes the interpreter lock now and then (to hear Ctrl-C).
    std::unique_lock<std::mutex> hold() {
        nb::gil_scoped_release unlocked;
        return std::unique_lock<std::mutex>(busy_);
    }

    std::unique_ptr<robust::stream> engine_;
    std::mutex busy_;
};

}  // namespace

NB_MODULE(_engine, mod) {
    mod.doc() = "The tavirel package's profile engine (use the functions of tavirel).";
    mod.def("selfjoin", &selfjoin, "T"_a, "m"_a, "normalize"_a, "exclusion"_a, "indices"_a,
            "Self-join: distances, or (distance, index, left_distance, left_index, "
            "right_distance, right_index).");
    mod.def("selfjoin_batch", &selfjoin_batch, "T"_a, "m"_a, "normalize"_a, "exclusion"_a,
            "indices"_a, "Self-joins of the rows of T, as selfjoin, arrays of shape (rows, l).");
    mod.def("abjoin", &abjoin, "T1"_a, "T2"_a, "m"_a, "normalize"_a, "indices"_a,
            "For each window of T1 its nearest window of T2: distances, or (distance, index).");
    mod.def("mean_std", &mean_std, "T"_a, "m"_a,
            "Mean and population standard deviation of every window.");
    mod.def("sliding_dot", &sliding_dot, "T"_a, "Q"_a,
            "Dot products of Q with every window of T, summed directly.");
    mod.def("seed_grid", &robust::seed_grid, "m"_a,
            "Rows between two rows whose dot products are summed directly.");
    mod.def(
        "isa", [] { return std::string(base::isa_name(base::active_isa())); },
        "The instruction set of the kernels in use: 'avx512', 'avx2' or 'scalar'.");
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
        .def_prop_ro("windows", &stream_handle::windows, "Windows of the values kept.");
}
