#include "stomp/abjoin.hpp"

#include <stdexcept>

namespace stomp {

template <bool normalize>
void abjoin(const double*, const double*, double*, std::uint64_t, std::uint64_t, std::uint64_t) {
    throw std::logic_error("abjoin is not built yet");
}

template void abjoin<true>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                           std::uint64_t);
template void abjoin<false>(const double*, const double*, double*, std::uint64_t, std::uint64_t,
                            std::uint64_t);

}  // namespace stomp
