#include <stdexcept>

#include "backend/backend.hpp"

namespace tavirel {

void selfjoin_batch(const double*, double*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
    throw std::logic_error("selfjoin_batch is not built yet");
}

}  // namespace tavirel
