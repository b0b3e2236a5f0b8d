// The package engine's left discords and fast watcher, for Python (registered by engine.cpp).
// Calls on one object run one at a time, the long ones with the interpreter lock released and
// Ctrl-C heard; a stopped call leaves the object ready to go on.
#include "bindings/left_discords.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bindings/engine_arrays.hpp"
#include "bindings/interrupts.hpp"
#include "robust/left_discords.hpp"
#include "robust/left_watch.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using bindings::series;
using bindings::to_numpy;

// Exposes the two engines as Python classes, each handle owning its engine and a call_lock that
// every method takes before touching the engine, so a read such as counts or next waits for a
// running run or update to finish. Long calls build the engine's stop_flag inside
// run_interruptible, where Ctrl-C is polled. Results are moved out of vectors into NumPy arrays
// through to_numpy, and both classes report the same left_counts fields through this one dict
// conversion.
nb::dict counts_of(const robust::left_counts& c) {
    nb::dict d;
    d["scored"] = c.scored;
    d["hinted"] = c.hinted;
    d["marked"] = c.marked;
    d["pruned"] = c.pruned;
    d["fixed"] = c.fixed;
    return d;
}

/// robust::left_discord_search for Python.
class search_handle {
  public:
    search_handle(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                  std::uint64_t start, std::uint64_t k, std::uint64_t separation) {
        const std::uint64_t n = T.shape(0);
        // Because m > n is tested first, n - m cannot wrap. For example, with n = 10 and m = 4,
        // start may be 0 to 6. An empty series always fails, since m must be at least 1.
        if (m < 1 || m > n || start > n - m || k < 1) {
            throw std::invalid_argument("window size, start or k out of range");
        }
        // If construction is interrupted, the exception escapes the constructor, so Python never
        // gets a handle whose engine_ is null.
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_ = std::make_unique<robust::left_discord_search>(
                T.data(), n, m, normalize, exclusion, start, k, separation, &stop);
        });
    }

    void run(std::uint64_t end) {
        bindings::run_interruptible([&] {
            // This is hold_released, not hold, because the lambda already runs with the
            // interpreter lock released; waiting on the object here therefore never blocks Python.
            const auto lock = busy_.hold_released();
            base::stop_flag stop;
            engine_->run(end, &stop);
        });
    }

    /// (index, distance, neighbour) of the windows searched to the end that may be picked.
    nb::tuple scored() {
        // hold() lets go of the interpreter lock while it waits. Waiting with it held could
        // deadlock against a running run, which takes the interpreter lock to poll for signals.
        const auto lock = busy_.hold();
        const auto& w = engine_->scored();
        std::vector<std::int64_t> index(w.size()), neighbour(w.size());
        std::vector<double> distance(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            // The index is cast to signed int64, so the index array has the same NumPy dtype as
            // neighbour.
            index[i] = static_cast<std::int64_t>(w[i].index);
            distance[i] = w[i].distance;
            neighbour[i] = w[i].neighbour;
        }
        return nb::make_tuple(to_numpy(std::move(index)), to_numpy(std::move(distance)),
                              to_numpy(std::move(neighbour)));
    }

    std::uint64_t next() {
        const auto lock = busy_.hold();
        return engine_->next();
    }
    double bar() {
        const auto lock = busy_.hold();
        return engine_->bar();
    }
    nb::dict counts() {
        const auto lock = busy_.hold();
        return counts_of(engine_->counts());
    }

  private:
    std::unique_ptr<robust::left_discord_search> engine_;
    bindings::call_lock busy_;
};

/// robust::left_watch for Python.
class watch_handle {
  public:
    watch_handle(std::uint64_t m, bool normalize, std::uint64_t exclusion, std::uint64_t keep,
                 double bar)
        : engine_(m, normalize, exclusion, keep, bar) {
        // The engine is already built by the initializer list when this runs. keep == 0 passes,
        // but any other keep must reach m. The negated test also rejects a NaN bar.
        if (m < 1 || (keep != 0 && keep < m) || !(bar >= 0.0)) {
            throw std::invalid_argument("window size, values kept or bar out of range");
        }
    }

    /// The new windows' scores (NaN: surely below the bar) and neighbours.
    nb::tuple update(series values) {
        // The buffers are sized for one window per value given. The engine returns how many
        // entries it actually filled, and the rest are cut off below.
        const std::uint64_t count = values.shape(0);
        std::vector<double> score(count);
        std::vector<std::int64_t> neighbour(count);
        std::uint64_t added = 0;
        bindings::run_interruptible([&] {
            const auto lock = busy_.hold_released();
            base::stop_flag stop;
            added = engine_.update(values.data(), count, score.data(), neighbour.data(), &stop);
        });
        score.resize(added);
        neighbour.resize(added);
        return nb::make_tuple(to_numpy(std::move(score)), to_numpy(std::move(neighbour)));
    }

    /// One value: the new window's score, or None when it completes no window.
    nb::object push(double value) {
        double score = 0.0;
        std::uint64_t added = 0;
        {
            // No polling here: a single value is short work, so the engine gets no stop_flag and
            // no neighbour buffer. The interpreter lock is still released while waiting for the
            // object.
            nb::gil_scoped_release unlocked;
            const auto lock = busy_.hold_released();
            added = engine_.update(&value, 1, &score, nullptr, nullptr);
        }
        // added is zero while the values so far are too few to complete a window.
        return added != 0 ? nb::cast(score) : nb::none();
    }

    nb::dict counts() {
        robust::left_counts c;
        {
            // The interpreter lock is released so that waiting behind a running update cannot
            // deadlock with that update's signal polls.
            nb::gil_scoped_release unlocked;
            const auto lock = busy_.hold_released();
            c = engine_.counts();
        }
        return counts_of(c);
    }

  private:
    robust::left_watch engine_;
    bindings::call_lock busy_;
};

}  // namespace

namespace bindings {

// Each nb::init list must match its constructor's parameter order and types, and the keyword names
// given with it are the names Python callers use.
void register_left_discords(nb::module_& mod) {
    nb::class_<search_handle>(mod, "LeftDiscordSearch",
                              "Windows farthest from every earlier window, found by pruning "
                              "(use tavirel.left_discords).")
        .def(nb::init<series, std::uint64_t, bool, std::uint64_t, std::uint64_t, std::uint64_t,
                      std::uint64_t>(),
             "T"_a, "m"_a, "normalize"_a, "exclusion"_a, "start"_a, "k"_a, "separation"_a)
        .def("run", &search_handle::run, "end"_a,
             "Searches the windows up to end (exclusive), from where the last call stopped.")
        .def("scored", &search_handle::scored,
             "(index, distance, neighbour) of the windows searched to the end that may be picked.")
        .def_prop_ro("next", &search_handle::next, "The next window to search.")
        .def_prop_ro("bar", &search_handle::bar, "Windows nearer than this are dropped.")
        .def_prop_ro("counts", &search_handle::counts, "How the windows so far were settled.");
    nb::class_<watch_handle>(mod, "LeftWatch",
                             "A stream's windows judged against a fixed distance as they arrive.")
        .def(nb::init<std::uint64_t, bool, std::uint64_t, std::uint64_t, double>(), "m"_a,
             "normalize"_a, "exclusion"_a, "keep"_a, "bar"_a)
        .def("update", &watch_handle::update, "values"_a,
             "Appends values: (score, neighbour) of every new window, score NaN for a window "
             "surely nearer than the bar to an earlier one.")
        .def("push", &watch_handle::push, "value"_a,
             "Appends one value: the new window's score, or None.")
        .def_prop_ro("counts", &watch_handle::counts, "How the windows so far were settled.");
}

}  // namespace bindings
