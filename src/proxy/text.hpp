// Small text helpers shared by the proxy's request parsers: Unicode white space as the
// request and control lines treat it, ASCII case folding, UTF-8 checks and the decimal
// parsing whose failures carry the usual "cannot parse integer" causes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::proxy::text {

// Length in bytes of the White_Space character starting at `s[i]`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i);
std::string_view trim(std::string_view s);
// Splits at runs of white space, ignoring it at both ends.
std::vector<std::string_view> split_white_space(std::string_view s);

bool iequals(std::string_view a, std::string_view b);  // ASCII case only
std::string ascii_lower(std::string_view s);
bool valid_utf8(std::string_view s);

// Decimal digits with an optional leading "+". Returns the failure text on error:
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
struct ParsedU64 {
    std::uint64_t value = 0;
    const char* error = nullptr;
};
ParsedU64 parse_decimal(std::string_view s, std::uint64_t max);

}  // namespace kestovarn::proxy::text
