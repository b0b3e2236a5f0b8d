#pragma once

// How a pair's value is kept: a candidate replaces the kept value only when strictly better
// (larger correlations, smaller squared distances), so a NaN never enters and a tie keeps what
// was there. Over one lane that is exactly the max and min instructions with the candidate
// first.
namespace walk {

template <class L, bool normalize>
struct strict_keep {
    using vec = typename L::vec;
    using mask = typename L::mask;
    /// Lanes where the candidate would replace the kept value.
    static mask better(vec candidate, vec kept) {
        if constexpr (normalize) {
            return L::greater(candidate, kept);
        } else {
            return L::less(candidate, kept);
        }
    }
    static bool better_one(double candidate, double kept) {
        return normalize ? candidate > kept : candidate < kept;
    }
    static vec keep(vec kept, vec candidate) {
        if constexpr (normalize) {
            return L::max(candidate, kept);
        } else {
            return L::min(candidate, kept);
        }
    }
    static double keep_one(double kept, double candidate) {
        if constexpr (normalize) {
            return candidate > kept ? candidate : kept;
        } else {
            return candidate < kept ? candidate : kept;
        }
    }
};

}  // namespace walk
