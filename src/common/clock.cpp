#include "common/clock.hpp"

namespace kestovarn::common {

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // duration_cast truncates toward zero; any time before the epoch gives 0.
    return since.count() <= 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace kestovarn::common
