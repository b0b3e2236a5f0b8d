// Call wrappers of the array functions. Each one: arguments converted by nanobind, the
// initialized flag, the window check, zero-filled output buffers, the backend call with
// the interpreter lock released, and new NumPy arrays copied from the buffers.
#include "bindings/arrays.hpp"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backend/backend.hpp"
#include "bindings/interrupts.hpp"
#include "bindings/module_state.hpp"
#include "walk/geometry.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace bindings {

namespace {

using series = nb::ndarray<const double, nb::numpy, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using series_batch =
    nb::ndarray<const double, nb::numpy, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
using result_1d = nb::ndarray<nb::numpy, double, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using result_2d = nb::ndarray<nb::numpy, double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

// Every caller sizes its output as n - m + 1 in unsigned arithmetic right after this check. A
// window that did not fit, such as m = 6 for n = 5, would wrap that size around to a huge value,
// so it must be rejected here.
void check_window(std::uint64_t w, std::uint64_t len) {
    if (!walk::window_fits(w, len)) {
        throw std::invalid_argument("Window size m must satisfy 1 <= m <= len(T).");
    }
}

// nanobind hands over a float64 array at an odd byte offset (np.frombuffer with an offset,
// a field of a packed record) as it is, but the engines read whole doubles: such an input
// is copied into `copy`, which the caller keeps for the call.
const double* aligned(const double* data, std::size_t count, std::vector<double>& copy) {
    // An empty input is returned as is, since nothing is read from it. Otherwise only an address
    // that is not a multiple of alignof(double) is copied. For example, with an alignment of 8, an
    // address of 1003 leaves a remainder of 3, so count doubles are memcpy'd byte-wise into copy,
    // whose storage is aligned.
    if (count == 0 || reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0) return data;
    copy.resize(count);
    std::memcpy(copy.data(), data, count * sizeof(double));
    return copy.data();
}

// The buffer described without an owner, so nanobind copies it into a new NumPy array.
nb::typed<nb::object, result_1d> to_array(std::vector<double>& buffer) {
    // The copy made on cast means the returned array stays valid after the wrapper's local vector
    // is destroyed on return.
    return nb::typed<nb::object, result_1d>(
        result_1d(buffer.data(), {buffer.size()}, nb::handle()).cast(nb::rv_policy::automatic));
}

// rows * cols must equal buffer.size(), laid out row after row. The batch wrapper passes batch and
// l for a buffer of batch * l values.
nb::typed<nb::object, result_2d> to_array(std::vector<double>& buffer, std::size_t rows,
                                          std::size_t cols) {
    return nb::typed<nb::object, result_2d>(
        result_2d(buffer.data(), {rows, cols}, nb::handle()).cast(nb::rv_policy::automatic));
}

// Q's length is the window, so a Q longer than T is rejected by check_window. The result has n - m
// + 1 values, one for m = n.
nb::typed<nb::object, result_1d> sliding_dot_product(series T, series Q) {
    require_initialized();
    const std::uint64_t n = T.shape(0), m = Q.shape(0);
    check_window(m, n);
    std::vector<double> out(n - m + 1);
    std::vector<double> T_copy, Q_copy;
    const double* t = aligned(T.data(), n, T_copy);
    const double* q = aligned(Q.data(), m, Q_copy);
    // The lambda captures the aligned pointers, not the nanobind arrays, so the backend reads
    // either the caller's memory or a local copy that lives until this function returns.
    run_interruptible([&] { tavirel::sliding_dot_product(t, q, out.data(), n, m); });
    return to_array(out);
}

nb::typed<nb::tuple, result_1d, result_1d> compute_mean_std(series T, std::uint64_t m) {
    require_initialized();
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    std::vector<double> mu(n - m + 1);
    std::vector<double> sigma(n - m + 1);
    std::vector<double> T_copy;
    const double* t = aligned(T.data(), n, T_copy);
    run_interruptible([&] { tavirel::compute_mean_std(t, mu.data(), sigma.data(), n, m); });
    // Both arrays are copies, so the order in which they are made does not matter. The tuple is
    // (mu, sigma).
    nb::object sigma_array = to_array(sigma);
    nb::object mu_array = to_array(mu);
    return nb::typed<nb::tuple, result_1d, result_1d>(nb::make_tuple(mu_array, sigma_array));
}

nb::typed<nb::object, result_1d> selfjoin(series T, std::uint64_t m, bool normalize) {
    require_initialized();
    const std::uint64_t n = T.shape(0);
    check_window(m, n);
    // P has one zero-filled entry per window of T, which the backend fills.
    std::vector<double> P(n - m + 1);
    std::vector<double> T_copy;
    const double* t = aligned(T.data(), n, T_copy);
    run_interruptible([&] { tavirel::selfjoin(t, P.data(), n, m, normalize); });
    return to_array(P);
}

nb::typed<nb::object, result_2d> selfjoin_batch(series_batch T, std::uint64_t m, bool normalize) {
    require_initialized();
    const std::uint64_t batch = T.shape(0), n = T.shape(1);
    // Only the row length is checked. A batch of zero rows passes, gives an empty P and an array
    // of shape (0, l), and runs no series, since run_contiguous then hands every task an empty
    // block.
    check_window(m, n);
    const std::uint64_t l = n - m + 1;
    std::vector<double> P(batch * l);
    std::vector<double> T_copy;
    // A C-contiguous 2D array is one block of batch * n doubles, so one alignment check and at
    // most one copy covers every row, and row b starts at t + b * n.
    const double* t = aligned(T.data(), batch * n, T_copy);
    run_interruptible([&] { tavirel::selfjoin_batch(t, P.data(), batch, n, m, normalize); });
    return to_array(P, batch, l);
}

nb::typed<nb::object, result_1d> abjoin(series T1, series T2, std::uint64_t m, bool normalize) {
    require_initialized();
    const std::uint64_t n1 = T1.shape(0), n2 = T2.shape(0);
    // Both series must hold a window: the profile has one entry per window of T1, while T2 must
    // offer at least one window, n2 - m + 1 >= 1, to compare against.
    check_window(m, n1);
    check_window(m, n2);
    std::vector<double> P(n1 - m + 1);
    std::vector<double> T1_copy, T2_copy;
    const double* t1 = aligned(T1.data(), n1, T1_copy);
    const double* t2 = aligned(T2.data(), n2, T2_copy);
    run_interruptible([&] { tavirel::abjoin(t1, t2, P.data(), n1, n2, m, normalize); });
    return to_array(P);
}

}  // namespace

// Registers the five array functions under their Python names. selfjoin, selfjoin_batch and abjoin
// default normalize to True.
void register_array_functions(nb::module_& m) {
    m.def("sliding_dot_product", &sliding_dot_product, "T"_a, "Q"_a, R"(
        Compute the sliding dot product between time series T and Q.

        Args:
          T: Time series
          Q: Time series

        Returns:
          Sliding dot product
    )");
    m.def("compute_mean_std", &compute_mean_std, "T"_a, "m"_a, R"(
        Compute the mean and standard deviation of every subsequence in time series T.

        Args:
          T: Time series
          m: Window size

        Returns:
          Tuple of mean and standard deviation
    )");
    m.def("selfjoin", &selfjoin, "T"_a, "m"_a, "normalize"_a = true, R"(
        Compute the matrix profile for time series T.

        The computation is parallelized over all cores of the device. To compute the matrix
        profiles of many time series, selfjoin_batch() is faster.

        Args:
          T: Time series
          m: Window size
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          Matrix profile
    )");
    m.def("selfjoin_batch", &selfjoin_batch, "T"_a, "m"_a, "normalize"_a = true, R"(
        Compute the matrix profiles for a batch of time series of the same length.

        Time series are processed in parallel, which is faster than calling selfjoin() for each
        time series when there are many of them.

        Args:
          T: 2D array where each row is a time series
          m: Window size
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          2D array where each row is the matrix profile of the corresponding time series
    )");
    m.def("abjoin", &abjoin, "T1"_a, "T2"_a, "m"_a, "normalize"_a = true, R"(
        Compute the matrix profile between time series T1 and T2.

        The computation is parallelized over all cores of the device.

        Args:
          T1: Time series
          T2: Time series
          m: Window size
          normalize: If True (default), use Z-normalized Euclidean distance. If False, use raw Euclidean distance.

        Returns:
          Matrix profile
    )");
}

}  // namespace bindings
