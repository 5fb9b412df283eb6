// The `config` command family as library functions: each subcommand takes its parsed
// arguments and returns the text it prints (whole lines, or pretty JSON with sorted keys
// and a final newline). A subcommand that changes the configuration loads it, changes it in
// memory and saves it whole before returning; on any error nothing is returned or printed.
// The command-line definitions that fill these records belong to the command line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/document.hpp"

namespace kestovarn::config {

constexpr std::string_view secret_mask = "<redacted>";  // shown by `show` in place of secrets
constexpr std::string_view default_import_trust = "descriptor-import";

struct ConfigPath {};
struct ConfigSample {};
struct ConfigInit {
    bool force = false;
};
struct ConfigShow {};
struct ConfigInspect {};
struct ConfigExportDescriptor {};
struct ConfigProfiles {};
struct ConfigPeers {};
struct ConfigProfileRemove {
    std::string name;
};
struct ConfigToken {
    bool rotate = false;
};

// The SSH access of a profile as `profile-set` writes it: each value absent unless given,
// each switch with its `no_` opposite.
struct SshAccessChoice {
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::vector<Path> identity;
    std::optional<Path> ssh_config;
    std::optional<Path> known_hosts;
    bool accept_new = false;
    bool no_accept_new = false;
    bool insecure_ignore_host_key = false;
    bool no_insecure_ignore_host_key = false;
    std::vector<std::string> jump;
};

struct ConfigProfileSetArgs : PeerTransportChoice, QuicTuningChoice, SshAccessChoice {
    std::string name;
    std::optional<std::string> target;
    std::optional<SocketAddr> listen;
    std::optional<TcpTarget> tcp_target;
    bool no_allow_plain_tcp = false;  // `allow_plain_tcp` of the group is given only as true
    std::optional<std::uint64_t> transport_pool_size;
    std::optional<WorkloadHint> workload_hint;
    std::optional<std::uint64_t> ssh_session_pool_size;
};

struct ConfigCertImportArgs {
    std::string name;
    std::optional<std::string> profile;
    bool daemon = false;
    std::optional<std::string> remote_ca;  // source path texts; "~/" is expanded
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::optional<std::string> tls_client_ca;
    bool overwrite = false;
};

struct ConfigImportDescriptorArgs {
    std::string alias;
    std::string path = "-";  // "-" reads standard input
    std::optional<std::string> target;
    std::optional<std::string> token;
    std::string trust = std::string(default_import_trust);
};

using ConfigCommand =
    std::variant<ConfigPath, ConfigSample, ConfigInit, ConfigShow, ConfigInspect, ConfigExportDescriptor,
                 ConfigImportDescriptorArgs, ConfigProfiles, ConfigPeers, ConfigProfileSetArgs, ConfigProfileRemove,
                 ConfigToken, ConfigCertImportArgs>;

// Runs one subcommand; `input` is read only by import-descriptor with PATH "-".
std::string run_config_command(const ConfigCommand& command, std::istream& input);

// The 95-line sample template printed by `config sample` (without the extra newline).
std::string_view sample_config_template();

// The value check of profile-set's --remote-transport: "invalid remote_transport value {}".
void parse_remote_transport_value(std::string_view word);

}  // namespace kestovarn::config
