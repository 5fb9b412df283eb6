// The whole command tree of the program as data: every command, subcommand and option
// with its value kind, default, value name, help text and visibility. Adding a command
// or an option is adding rows here; the parser and help output read nothing else.
#pragma once

#include <string>
#include <string_view>

#include "cli/parser.hpp"

namespace kestovarn::cli {

constexpr std::string_view program_about = "SOCKS5H/HTTP TCP/UDP proxy over peer node transports";

// The complete definition of `kestovarn`. Cheap enough to build again for error output.
CommandSpec build_cli_command();

// The default control endpoint text, computed on first use and kept for the process.
const std::string& default_endpoint_text();

}  // namespace kestovarn::cli
