#pragma once

// What a join of the profile engine is asked for and where it writes, for the drivers
// (joins.hpp), the finishing steps (finish.hpp) and the stream alike.
#include <cstdint>

namespace robust {

/// How a join compares windows.
struct join_options {
    bool normalize = true;
    std::uint64_t exclusion = 0;  // self-joins: windows i and k meet when |i - k| > exclusion
    std::uint64_t k = 1;          // neighbours per window (more than 1: with indices only)
    const unsigned char* flat = nullptr;  // more constant windows (see make_terms); batch: l a row
};

/// An AB-join's options: `exclusion` >= 0 keeps window i of the first series from windows k of
/// the second with |i - k| <= exclusion (a series joined with a copy of itself; one neighbour
/// per window only); `flat_a` and `flat_b` mark more constant windows of each series (see
/// make_terms).
struct ab_options {
    bool normalize = true;
    std::uint64_t k = 1;
    std::int64_t exclusion = -1;
    const unsigned char* flat_a = nullptr;
    const unsigned char* flat_b = nullptr;
};

/// Where a join writes its l entries. `index` may be null (distances only); the left and right
/// parts (self-joins: nearest earlier and later window) may be null. With k neighbours per
/// window, `distance` and `index` hold l k entries, window i's k nearest at i k, nearest first
/// (ties to the lowest index, inf and -1 past the last admissible one); the left and right
/// parts stay the nearest earlier and later window.
struct profile_out {
    double* distance = nullptr;
    std::int64_t* index = nullptr;
    double* left_distance = nullptr;
    std::int64_t* left_index = nullptr;
    double* right_distance = nullptr;
    std::int64_t* right_index = nullptr;
};

}  // namespace robust
