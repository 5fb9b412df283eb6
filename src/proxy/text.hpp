// The decimal parsing of the proxy's request parsers, whose failures carry the usual
// "cannot parse integer" causes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestovarn::proxy::text {

// Decimal digits with an optional leading "+". Returns the failure text on error:
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
struct ParsedU64 {
    std::uint64_t value = 0;
    const char* error = nullptr;
};
ParsedU64 parse_decimal(std::string_view s, std::uint64_t max);

}  // namespace kestovarn::proxy::text
