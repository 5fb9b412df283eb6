#include "common/deadline.hpp"

namespace kestovarn::common {

std::chrono::steady_clock::duration deadline_duration(std::uint64_t secs) {
    using namespace std::chrono;
    constexpr std::uint64_t far_secs = 946'080'000;  // about 30 years
    const auto headroom = duration_cast<seconds>(steady_clock::duration::max() -
                                                 steady_clock::now().time_since_epoch());
    if (secs >= static_cast<std::uint64_t>(headroom.count())) return seconds(far_secs);
    return seconds(secs);
}

}  // namespace kestovarn::common
