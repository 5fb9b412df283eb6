// Host-key policy: which server keys are accepted, when an unknown key is learned into a
// known_hosts file, and what each path logs. Strict by default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/options.hpp"

struct ssh_session_struct;

namespace kestovarn::ssh {

struct SshClientHandler {
    std::string host;
    std::uint16_t port = default_port;
    std::optional<std::filesystem::path> known_hosts;  // absent: ~/.ssh/known_hosts
    bool accept_new = false;
    bool insecure_ignore_host_key = false;

    static SshClientHandler from(const SshOptions& hop);
};

// "/dev/null" exactly, or any case of "nul".
bool known_hosts_disabled(const std::optional<std::filesystem::path>& known_hosts);

// Decides on the server key of a session whose key exchange has completed.
bool check_ssh_host_key(const SshClientHandler& handler, ssh_session_struct* session);

// Appends "{host} {key}\n" to `file` (creating it and its parents), after a line feed
// when the file does not already end with one.
void append_known_host_line(const std::filesystem::path& file, std::string_view entry);

void on_ssh_auth_banner(std::string_view banner);

}  // namespace kestovarn::ssh
