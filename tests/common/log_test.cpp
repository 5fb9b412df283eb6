#include "common/log.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace kestovarn::common {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, LongestTargetPrefixWins) {
    struct Case {
        const char* filter;
        const char* target;
        level_enum expected;
    } cases[] = {
        {"info", "kestovarn::proxy", level_enum::info},
        {"info,kestovarn::proxy=debug", "kestovarn::proxy", level_enum::debug},
        {"info,kestovarn::proxy=debug", "kestovarn::proxy::bridge", level_enum::debug},
        {"info,kestovarn::proxy=debug", "kestovarn::proxyish", level_enum::info},
        {"kestovarn=warn,kestovarn::ssh=trace", "kestovarn::ssh", level_enum::trace},
        {"kestovarn=warn,kestovarn::ssh=trace", "kestovarn::config", level_enum::warn},
        {"off", "kestovarn::x", level_enum::off},
        {"kestovarn::x", "kestovarn::x", level_enum::trace},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogFilter::parse(c.filter).level_for(c.target), c.expected) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, UnknownLevelWordIsRejected) {
    EXPECT_THROW(LogFilter::parse("kestovarn=loud"), Error);
    EXPECT_THROW(LogFilter::parse("=info"), Error);
}

}  // namespace
}  // namespace kestovarn::common
