// Unicode white space over UTF-8 text, as control request lines and command names are
// trimmed and split.
#pragma once

#include <string_view>
#include <vector>

namespace kestovarn::daemon {

bool is_unicode_space(char32_t c);
// `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace kestovarn::daemon
