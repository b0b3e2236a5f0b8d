#pragma once

// An exception cannot leave an OpenMP parallel region. Each task runs its work through
// run(), which keeps what the work throws; after the region the driver calls
// rethrow_first(), so the caller sees the first task's failure before any result is written.
#include <cstdint>
#include <exception>
#include <vector>

namespace stomp {

class task_errors {
public:
    /// Room for one failure per task; allocated before the region.
    explicit task_errors(std::uint64_t tasks) : errors_(tasks) {}

    /// Runs work() for task g and keeps its exception, if any.
    template <class Work>
    void run(std::uint64_t g, Work&& work) noexcept {
        try {
            work();
        } catch (...) {
            errors_[g] = std::current_exception();
        }
    }

    /// Rethrows the failure of the lowest-numbered task that failed.
    void rethrow_first() const {
        for (const std::exception_ptr& e : errors_) {
            if (e) std::rethrow_exception(e);
        }
    }

private:
    std::vector<std::exception_ptr> errors_;
};

}  // namespace stomp
