// Unsigned decimal numbers read from text (ports, lengths, version pieces, option values), with
// the integer-parse failures named as callers report them: empty, invalid digit, too large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kestovarn::common {

// Whether one "+" may stand before the digits, and what a "+" with no digits after it is.
enum class LeadingPlus {
    refused,           // "+1" has an invalid digit
    accepted,          // "+1" is 1; "+" alone has an invalid digit
    accepted_or_empty, // "+1" is 1; "+" alone is empty
};

// Which failure a text with both a non-digit and too large a value gives.
enum class FaultOrder {
    by_position,  // the first one met reading left to right
    digits_first, // any non-digit, before the value is looked at
};

struct DecimalRules {
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    LeadingPlus plus = LeadingPlus::refused;
    FaultOrder order = FaultOrder::by_position;
    // More digits than this (leading zeros too) are too large.
    std::size_t max_digits = std::numeric_limits<std::size_t>::max();
};

enum class DecimalFault { none, empty, invalid_digit, too_large };

struct Decimal {
    std::uint64_t value = 0;
    DecimalFault fault = DecimalFault::none;
    explicit operator bool() const { return fault == DecimalFault::none; }
};

Decimal read_decimal(std::string_view text, const DecimalRules& rules);

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type"; empty for none.
std::string_view decimal_fault_text(DecimalFault fault);

// A port: digits up to 65535 (0 included); none on any failure.
std::optional<std::uint16_t> read_port(std::string_view text, LeadingPlus plus,
                                       std::size_t max_digits = std::numeric_limits<std::size_t>::max());

}  // namespace kestovarn::common
