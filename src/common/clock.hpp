// The unix-seconds clock the stores and records stamp their times with.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestovarn::common {

// Whole seconds since the UNIX epoch, the fraction dropped; 0 before 1970.
std::uint64_t unix_now_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);

}  // namespace kestovarn::common
