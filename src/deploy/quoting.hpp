// Quoting of texts inserted into command lines that a remote login shell parses: POSIX
// words, PowerShell single-quoted literals and Windows command words. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "config/words.hpp"

namespace kestovarn::deploy {

// `text` with every `character` replaced by `replacement`; adds no quotes itself.
std::string shell_single_quote(std::string_view text, char character, std::string_view replacement);

// 'text' with each inner ' written as '\'' ("''" for the empty text).
std::string posix_word(std::string_view text);
// Each ' doubled; the caller places it between the single quotes of a script.
std::string powershell_literal(std::string_view text);
// Unchanged when already wrapped in double quotes, else "text" with inner " as \".
std::string windows_command_word(std::string_view text);

// "{binary} remote admin", the binary quoted for the host's shell.
std::string remote_admin_command_line(std::string_view binary, config::RemotePlatform remote_os);

// Replaces every "{name}" in `script` by `value`; other braces are literal text.
std::string fill_placeholder(std::string_view script, std::string_view name, std::string_view value);

}  // namespace kestovarn::deploy
