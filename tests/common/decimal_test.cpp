// Decimal reading: the leading "+" rules, which failure a bad text gives, and the bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/decimal.hpp"

namespace {

using namespace kestovarn::common;

TEST(Decimal, FailuresAndValues) {
    struct Case {
        std::string text;
        DecimalRules rules;
        DecimalFault fault;
        std::uint64_t value;
    };
    const DecimalRules port{.max = 65535, .plus = LeadingPlus::accepted};
    const DecimalRules port_plus_empty{.max = 65535, .plus = LeadingPlus::accepted_or_empty};
    const DecimalRules digits_first{.max = 65535, .plus = LeadingPlus::accepted, .order = FaultOrder::digits_first};
    const std::vector<Case> cases = {
        {"", port, DecimalFault::empty, 0},
        {"+", port, DecimalFault::invalid_digit, 0},
        {"+", port_plus_empty, DecimalFault::empty, 0},
        {"+80", port, DecimalFault::none, 80},
        {"+80", {.max = 65535}, DecimalFault::invalid_digit, 0},
        {"++80", port, DecimalFault::invalid_digit, 0},
        {"-1", port, DecimalFault::invalid_digit, 0},
        {" 1", port, DecimalFault::invalid_digit, 0},
        {"0", port, DecimalFault::none, 0},
        {"65535", port, DecimalFault::none, 65535},
        {"65536", port, DecimalFault::too_large, 0},
        {"70000x", port, DecimalFault::too_large, 0},
        {"70000x", digits_first, DecimalFault::invalid_digit, 0},
        {"000080", port, DecimalFault::none, 80},
        {"000080", {.max = 65535, .max_digits = 5}, DecimalFault::too_large, 0},
        {"18446744073709551615", {}, DecimalFault::none, 18446744073709551615u},
        {"18446744073709551616", {}, DecimalFault::too_large, 0},
    };
    for (const auto& c : cases) {
        const auto got = read_decimal(c.text, c.rules);
        EXPECT_EQ(got.fault, c.fault) << c.text;
        EXPECT_EQ(got.value, c.value) << c.text;
    }
    EXPECT_EQ(decimal_fault_text(DecimalFault::empty), "cannot parse integer from empty string");
    EXPECT_EQ(decimal_fault_text(DecimalFault::invalid_digit), "invalid digit found in string");
    EXPECT_EQ(decimal_fault_text(DecimalFault::too_large), "number too large to fit in target type");
    EXPECT_EQ(read_port("+8080", LeadingPlus::accepted), 8080);
    EXPECT_EQ(read_port("+8080", LeadingPlus::refused), std::nullopt);
}

}  // namespace
