#pragma once

// How a value is kept, the one rule of both engines: a candidate replaces the kept value only
// when strictly better (larger correlations, smaller squared distances or distances), so a NaN
// never enters and a tie keeps what was there. Where indices are kept, a tie goes to the lower
// index. Over one lane that is exactly the max and min instructions with the candidate first.
//
// The scalar rules are `static`: the kernel units, each compiled for its own instruction set,
// include them, and a shared inline copy could be one compiled with another unit's set.
#include <limits>

namespace walk {

/// What an entry holds before anything was kept: the lowest value when kept by maximum, the
/// largest when kept by minimum. No pair's value is either, so an entry still holding it has
/// no partner.
static inline constexpr double initial_value(bool by_max) {
    return by_max ? std::numeric_limits<double>::lowest() : std::numeric_limits<double>::max();
}

/// Whether the candidate is strictly better than the kept value.
static inline bool better(double candidate, double kept, bool by_max) {
    return by_max ? candidate > kept : candidate < kept;
}

/// The kept value after the candidate was offered.
static inline double keep(double kept, double candidate, bool by_max) {
    return better(candidate, kept, by_max) ? candidate : kept;
}

/// Whether a candidate found at index `from` replaces the kept value found at `kept_from`:
/// strictly better, or as good from a lower index. An index below 0 stands for none: it never
/// wins a tie, and loses every tie against a real one.
template <class Index>
static inline bool replaces(double candidate, Index from, double kept, Index kept_from,
                            bool by_max) {
    if (better(candidate, kept, by_max)) return true;
    return candidate == kept && from >= 0 && (kept_from < 0 || from < kept_from);
}

/// The rule lane by lane over a lane set L, kept by maximum when normalize (correlations).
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
    static vec keep(vec kept, vec candidate) {
        if constexpr (normalize) {
            return L::max(candidate, kept);
        } else {
            return L::min(candidate, kept);
        }
    }
};

}  // namespace walk
