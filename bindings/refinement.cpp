// The package engine's refining self-join and AB-join, for Python (registered by engine.cpp). Calls
// on one object run one at a time, the long ones with the interpreter lock released and Ctrl-C
// heard; a stopped call keeps what it walked and leaves the object ready to go on.
#include "bindings/refinement.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bindings/engine_arrays.hpp"
#include "bindings/interrupts.hpp"
#include "robust/refinement.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using bindings::series;
using bindings::to_numpy;

/// Lists of candidate neighbours, one row per list, one entry per window (-1: none).
using candidate_lists =
    nb::ndarray<const std::int64_t, nb::numpy, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Wraps one engine object that is built once and kept across calls, so work done by earlier calls
// carries into later ones. Every method takes `busy_` for its whole run.
class refinement_handle {
  public:
    refinement_handle(series T, std::uint64_t m, bool normalize, std::uint64_t exclusion,
                      std::uint64_t seed) {
        // The window count is derived only after check_window has accepted m: n = 1000 and m = 50
        // give 951 windows.
        const std::uint64_t n = T.shape(0);
        bindings::check_window(m, n);
        windows_ = n - m + 1;
        engine_ = std::make_unique<robust::refinement>(
            T.data(), n, m, robust::join_options{normalize, exclusion}, seed);
    }

    // The AB-join takes no exclusion zone. Windows are counted on T1 alone, so every output and
    // candidate row has one entry per window of T1.
    refinement_handle(series T1, series T2, std::uint64_t m, bool normalize, std::uint64_t seed) {
        const std::uint64_t n1 = T1.shape(0), n2 = T2.shape(0);
        bindings::check_window(m, n1);
        // Both series must fit the window, though only T1's length sets `windows_`.
        bindings::check_window(m, n2);
        windows_ = n1 - m + 1;
        engine_ =
            std::make_unique<robust::refinement>(T1.data(), n1, T2.data(), n2, m, normalize, seed);
    }

    // The budget is a rough number of pairs, which the engine uses to size its coarse pass.
    void quick_pass(std::uint64_t budget) {
        const auto lock = busy_.hold();
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->quick_pass(budget, &stop);
        });
    }

    void try_candidates(candidate_lists candidates, std::uint64_t width, std::uint64_t reach) {
        // The shape check runs before the lock is taken, so a malformed array fails at once even
        // while another call holds the object. With 951 windows, three lists have shape (3, 951),
        // and shape(0) is passed as the list count.
        if (candidates.shape(1) != windows_) {
            throw std::invalid_argument("candidates must hold one entry per window in each list");
        }
        // The lock spans the whole interruptible run, so a second call on this object waits until
        // the first returns or stops.
        const auto lock = busy_.hold();
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->try_candidates(candidates.data(), candidates.shape(0), width, reach, &stop);
        });
    }

    // `pieces` counts pieces of the engine's walk order, taken from the next one not yet done.
    void run(std::uint64_t pieces) {
        const auto lock = busy_.hold();
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->run(pieces, &stop);
        });
    }

    bool settle_farthest(std::uint64_t pairs) {
        const auto lock = busy_.hold();
        // `settled` starts false and changes only when the engine call returns inside the lambda.
        bool settled = false;
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            settled = engine_->settle_farthest(pairs, &stop);
        });
        return settled;
    }

    // This call runs under the lock but without run_interruptible or a stop flag.
    std::uint64_t pieces_for(std::uint64_t pairs) {
        const auto lock = busy_.hold();
        return engine_->pieces_for(pairs);
    }

    nb::tuple profile() {
        const auto lock = busy_.hold();
        // The profile covers T1's windows in an AB-join, as windows_ was set.
        const std::uint64_t l = windows_;
        std::vector<double> d(l), ld(l), rd(l);
        std::vector<std::int64_t> i(l), li(l), ri(l);
        // The six pointers are given in the same order as the tuple returned below.
        const robust::profile_out out{d.data(),  i.data(),  ld.data(),
                                      li.data(), rd.data(), ri.data()};
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->profile(out, &stop);
        });
        return nb::make_tuple(to_numpy(std::move(d)), to_numpy(std::move(i)),
                              to_numpy(std::move(ld)), to_numpy(std::move(li)),
                              to_numpy(std::move(rd)), to_numpy(std::move(ri)));
    }

    // Only the distance and index arrays are built, without the left and right sides that profile
    // also fills.
    nb::tuple nearest() {
        const auto lock = busy_.hold();
        std::vector<double> d(windows_);
        std::vector<std::int64_t> i(windows_);
        bindings::run_interruptible([&] {
            base::stop_flag stop;
            engine_->nearest(d.data(), i.data(), &stop);
        });
        return nb::make_tuple(to_numpy(std::move(d)), to_numpy(std::move(i)));
    }

    nb::tuple progress() {
        const auto lock = busy_.hold();
        // The four counters are read under one hold of the lock, so no other call on this object
        // changes them between reads.
        return nb::make_tuple(engine_->pairs_done(), engine_->pairs(), engine_->pieces_done(),
                              engine_->pieces());
    }

  private:
    // Both constructors set `engine_` before returning, so the methods use it without a null test.
    std::unique_ptr<robust::refinement> engine_;
    // Sizes every output array and is the width each candidate list must have.
    std::uint64_t windows_ = 0;
    bindings::call_lock busy_;
};

}  // namespace

namespace bindings {

void register_refinement(nb::module_& mod) {
    // The two constructors are told apart by argument count: five for the self-join, five with a
    // second series for the AB-join.
    nb::class_<refinement_handle>(mod, "Refinement",
                                  "A self-join or AB-join that refines (use tavirel.Refinement).")
        .def(nb::init<series, std::uint64_t, bool, std::uint64_t, std::uint64_t>(), "T"_a, "m"_a,
             "normalize"_a, "exclusion"_a, "seed"_a)
        .def(nb::init<series, series, std::uint64_t, bool, std::uint64_t>(), "T1"_a, "T2"_a, "m"_a,
             "normalize"_a, "seed"_a)
        .def("quick_pass", &refinement_handle::quick_pass, "budget"_a,
             "Joins a coarse copy of the series and compares the pairs around each match, in "
             "about the given number of pairs.")
        .def("try_candidates", &refinement_handle::try_candidates, "candidates"_a, "width"_a,
             "reach"_a,
             "Compares each window with its candidates in each list (rows; -1 for none): runs "
             "of them as bands of diagonals of the given width, reach rows beyond.")
        .def("run", &refinement_handle::run, "pieces"_a, "Walks the next pieces of the order.")
        .def("settle_farthest", &refinement_handle::settle_farthest, "pairs"_a,
             "Compares the rows of the farthest windows, in about the given number of pairs, "
             "until the farthest is one whose row is whole; returns whether it is.")
        .def("pieces_for", &refinement_handle::pieces_for, "pairs"_a,
             "Pieces after those done whose pairs reach the given number.")
        .def("profile", &refinement_handle::profile,
             "The profile so far: (distance, index, left_distance, left_index, right_distance, "
             "right_index).")
        .def("nearest", &refinement_handle::nearest,
             "The nearest neighbours so far alone: (distance, index).")
        .def("progress", &refinement_handle::progress,
             "(pairs done with the quick pass's, pairs, pieces done, pieces).");
}

}  // namespace bindings
