#pragma once

// The row kernels of the self-join and AB-join engines, one set per instruction set (each set
// compiled in its own unit with its own flags), chosen once per process.
#include <cstdint>
#include <vector>

#include "base/interrupt.hpp"
#include "walk/geometry.hpp"
#include "walk/isa.hpp"

namespace stomp {

/// One call of a self-join row kernel: rows [row_begin, row_end) of the triangle folded into P.
struct selfjoin_rows_args {
    const double* T;
    const double* mu;         // z-normalized: window means
    const double* inv_sigma;  // z-normalized: inverse standard deviations
    const double* sq;         // raw: sums of squares
    double* P;
    std::uint64_t n, m, excl, row_begin, row_end, tile;
    double* scratch;  // walk::walk_scratch_size(walk::triangle(l, excl), row_begin, row_end, tile)
    base::stop_flag* stop;  // null: never stops
};

/// One call of an AB-join row kernel: rows (windows of T2) [row_begin, row_end) against every
/// window of T1, folded into P.
struct abjoin_rows_args {
    const double* T1;
    const double* T2;
    const double* mu1;  // z-normalized statistics of both series
    const double* inv_sigma1;
    const double* mu2;
    const double* inv_sigma2;
    const double* sq1;  // raw: sums of squares of both series
    const double* sq2;
    double* P;
    std::uint64_t n1, m, row_begin, row_end, tile;
    double* scratch;  // walk::walk_scratch_size(walk::rectangle(l1), row_begin, row_end, tile)
    base::stop_flag* stop;
};

struct kernel_set {
    void (*selfjoin_rows_z)(const selfjoin_rows_args&);
    void (*selfjoin_rows_raw)(const selfjoin_rows_args&);
    void (*abjoin_rows_z)(const abjoin_rows_args&);
    void (*abjoin_rows_raw)(const abjoin_rows_args&);
};

/// Runs a row kernel over its rows of g with scratch of its own.
template <class Args>
static void run_with_scratch(void (*kernel)(const Args&), Args args, const walk::geometry& g) {
    if (args.row_begin >= args.row_end) return;
    std::vector<double> scratch(
        walk::walk_scratch_size(g, args.row_begin, args.row_end, args.tile));
    args.scratch = scratch.data();
    kernel(args);
}

/// The kernels built for each instruction set, each in its own kernel unit.
extern const kernel_set scalar_kernels, avx2_kernels, avx512_kernels;

/// The kernels of the instruction set this process uses.
static inline const kernel_set& kernels() {
    return walk::for_active_isa(scalar_kernels, avx2_kernels, avx512_kernels);
}

}  // namespace stomp
