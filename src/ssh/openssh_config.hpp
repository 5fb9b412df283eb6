// The part of OpenSSH's client vocabulary the built-in client acts on: one configuration
// file read the OpenSSH way (first obtained value wins, IdentityFile accumulates, "!"
// patterns exclude a Host line, Match ends a Host block) and "-o Key=Value" options
// (last one wins, as on OpenSSH's command line).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/options.hpp"

namespace kestovarn::ssh {

// Without a path reads ~/.ssh/config; an unreadable file changes nothing.
// Throws common::Error for a ProxyCommand line that applies.
void apply_openssh_config(SshOptions& options, const std::optional<std::filesystem::path>& path);
// One "-o" value. Throws for a text without '=' and an unparsable Port.
void apply_ssh_option_args(SshOptions& options, std::string_view option);
// %h, %n, %p, %r from the record as it is now.
std::string expand_ssh_tokens(std::string_view value, const SshOptions& options);
// Whether a Host line's value selects `alias`.
bool host_line_matches(std::string_view patterns, std::string_view alias);

}  // namespace kestovarn::ssh
