#pragma once

// A framework-free test harness: CHECK prints the failing expression and marks the run failed.
#include <cstdio>
#include <cstring>
#include <vector>

#include "walk/isa.hpp"

inline int failures = 0;

#define CHECK(expr)                                                               \
    do {                                                                          \
        if (!(expr)) {                                                            \
            std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #expr);  \
            ++failures;                                                           \
            return false;                                                         \
        }                                                                         \
    } while (0)

/// Bit-for-bit equality of two arrays of doubles.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

/// Runs the named test functions and prints the kernels' instruction set and the closing
/// count; the exit status says it all.
#define RUN_TESTS(...)                                                            \
    int main() {                                                                  \
        std::printf("isa: %s\n", walk::isa_name(walk::active_isa()));             \
        bool (*tests[])() = {__VA_ARGS__};                                        \
        int passed = 0, failed = 0;                                               \
        for (auto test : tests) (test() ? passed : failed)++;                     \
        std::printf("%d passed, %d failed\n", passed, failed);                    \
        return failed == 0 ? 0 : 1;                                               \
    }
