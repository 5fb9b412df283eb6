// The identifier slug: any text as a short name of small ASCII letters, digits, "_" and "-".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestovarn::common {

constexpr std::size_t slug_max_length = 64;  // characters
inline constexpr std::string_view slug_fallback = "default";

// ASCII capitals become small; small letters, digits, "_" and "-" stay; any other
// character (each non-ASCII code point counts as one) becomes "-". Leading and trailing
// "-" are removed, then the result is cut to 64 characters; "default" when empty.
std::string slugify_identifier(std::string_view text);

}  // namespace kestovarn::common
