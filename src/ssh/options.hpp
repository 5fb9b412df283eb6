// SSH option resolution: a caller's description of a target (SshTargetArgs) becomes one
// SshOptions record per hop, the final target holding its jump hosts in order. Reads at
// most OpenSSH client configuration files, the user database and the status of the
// default identity files; never touches the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssh_access.hpp"

namespace kestovarn::ssh {

inline constexpr std::uint16_t default_port = 22;
inline constexpr std::uint64_t default_connect_timeout_secs = 30;  // seconds, TCP connect and each SSH step
// The known_hosts text that means "host-key checking switched off".
inline constexpr std::string_view known_hosts_off = "NUL";
// The login name used when the user database has none usable.
inline constexpr std::string_view default_user_fallback = "root";

// Every member has its default here, so a designated initializer names only what it sets.
// The records hold the access options as one group (common::SshAccess); ssh_target_args
// turns a group into these.
struct SshTargetArgs {
    std::string target{};                 // [user@]host[:port]
    std::vector<std::string> ssh_args{};  // OpenSSH-style arguments, in order
    std::vector<std::filesystem::path> identity{};
    std::vector<std::string> jump{};      // each entry may hold several hosts separated by commas
    std::optional<std::string> ssh_command{};
    std::optional<std::string> user{};
    std::optional<std::filesystem::path> config{};
    std::optional<std::filesystem::path> known_hosts{};
    std::optional<std::uint16_t> port{};
    bool accept_new = false;
    bool insecure_ignore_host_key = false;
    // Deadline of the TCP connect and, separately, of each SSH step (handshake,
    // authentication, jump channel); 0 counts as 1.
    std::uint64_t connect_timeout_secs = default_connect_timeout_secs;
};

// The target `target` with the access options of `access`; the rest at their defaults.
SshTargetArgs ssh_target_args(std::string target, const common::SshAccess& access);

struct SshOptions {
    std::string host_alias;  // as written; Host patterns match it; %n
    std::string host_name;   // to connect to; %h
    std::string user;        // %r
    std::vector<std::filesystem::path> identity_files;
    std::vector<SshOptions> jump_chain;  // first hop first; empty inside a hop
    std::vector<std::string> proxy_jump;  // raw ProxyJump entries, only while resolving
    std::optional<std::filesystem::path> known_hosts;
    std::uint16_t port = default_port;  // %p
    bool accept_new = false;
    bool insecure_ignore_host_key = false;
    std::uint64_t connect_timeout_secs = default_connect_timeout_secs;

    bool operator==(const SshOptions&) const = default;
};

struct UserHostPort {
    std::string host;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
};

// Throws common::Error on every failure the resolution names.
SshOptions resolve_ssh_options(const SshTargetArgs& args);

UserHostPort split_ssh_user_host(std::string_view text);
// "~/" expansion against `home`, else the current user's home.
std::filesystem::path expand_home_path(std::string_view text, const std::optional<std::filesystem::path>& home);
// The parent of a configuration file's directory when that directory is ".ssh".
std::optional<std::filesystem::path> config_home_dir(const std::filesystem::path& config);
std::vector<std::filesystem::path> default_identity_files(const std::filesystem::path& home);
void add_default_identity_files(SshOptions& options, const std::optional<std::filesystem::path>& home);

// "{user}@{host}:{port}", the name of a hop in events and errors.
std::string hop_label(const SshOptions& options);
// The hosts of a comma-separated jump list, each trimmed, empty pieces dropped.
std::vector<std::string> split_jump_list(std::string_view value);
// Unsigned 16-bit decimal with an optional '+'; throws with the integer-parse messages.
std::uint16_t parse_port(std::string_view text);

}  // namespace kestovarn::ssh
