// A text as a TOML string: the one writer of TOML strings, for the configuration document
// and for the remote node's config.toml that the installation writes.
#pragma once

#include <string>
#include <string_view>

namespace kestovarn::config {

enum class TomlStringForm {
    // The first form that fits: basic, literal, multi-line basic, multi-line literal,
    // escaped basic (multi-line when the text holds a line feed).
    first_fitting,
    // Always one double-quoted line with escapes: for readers that scan lines for key = "value".
    basic,
};

// Escapes in a basic string: \\ \" \r \t, \n outside multi-line strings, and \uXXXX for
// every other control character (U+0000 to U+001F, U+007F), which TOML refuses raw.
std::string toml_string(std::string_view text, TomlStringForm form = TomlStringForm::first_fitting);

}  // namespace kestovarn::config
