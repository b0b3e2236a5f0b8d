#include "stomp/selfjoin.hpp"

#include <stdexcept>

namespace stomp {

template <bool normalize>
void selfjoin(const double*, double*, std::uint64_t, std::uint64_t) {
    throw std::logic_error("selfjoin is not built yet");
}

template void selfjoin<true>(const double*, double*, std::uint64_t, std::uint64_t);
template void selfjoin<false>(const double*, double*, std::uint64_t, std::uint64_t);

}  // namespace stomp
