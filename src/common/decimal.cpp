#include "common/decimal.hpp"

#include <algorithm>

namespace kestovarn::common {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Decimal read_decimal(std::string_view text, const DecimalRules& rules) {
    if (text.empty()) return {0, DecimalFault::empty};
    if (rules.plus != LeadingPlus::refused && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty())
            return {0, rules.plus == LeadingPlus::accepted_or_empty ? DecimalFault::empty : DecimalFault::invalid_digit};
    }
    if (text.size() > rules.max_digits) return {0, DecimalFault::too_large};
    if (rules.order == FaultOrder::digits_first && !std::all_of(text.begin(), text.end(), is_digit))
        return {0, DecimalFault::invalid_digit};
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return {0, DecimalFault::invalid_digit};
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (d > rules.max || value > (rules.max - d) / 10) return {0, DecimalFault::too_large};
        value = value * 10 + d;
    }
    return {value, DecimalFault::none};
}

std::string_view decimal_fault_text(DecimalFault fault) {
    switch (fault) {
        case DecimalFault::none: return {};
        case DecimalFault::empty: return "cannot parse integer from empty string";
        case DecimalFault::invalid_digit: return "invalid digit found in string";
        case DecimalFault::too_large: return "number too large to fit in target type";
    }
    return {};
}

std::optional<std::uint16_t> read_port(std::string_view text, LeadingPlus plus, std::size_t max_digits) {
    const auto port = read_decimal(text, {.max = 65535, .plus = plus, .max_digits = max_digits});
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(port.value);
}

}  // namespace kestovarn::common
