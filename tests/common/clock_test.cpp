// The unix-seconds clock.
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestovarn::common {
namespace {

TEST(Clock, WholeSecondsTruncatedAndZeroBefore1970) {
    using std::chrono::system_clock;
    EXPECT_GT(unix_now_secs(), 1577836800u);
    EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::milliseconds(1999))), 1u);
    EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::seconds(-5))), 0u);
    EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::milliseconds(-500))), 0u);
}

}  // namespace
}  // namespace kestovarn::common
