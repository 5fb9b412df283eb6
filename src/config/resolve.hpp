// Resolution of a target's effective settings: built-in defaults, then `[defaults]`, then
// the chosen profile, merged with what the command line or a request already holds, by
// per-key rules (fill, override, or, and the pool-size rules) with provenance notes.
//
// `TargetSettings` holds the settings of a proxy run that resolution reads and writes (the
// argument record of a proxy run builds on it); `RemoteTargetArgs` holds the SSH-target
// settings of a remote installation or peer operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/document.hpp"
#include "config/option_groups.hpp"

namespace kestovarn::config {

// Built-in defaults.
inline constexpr SocketAddr default_listen = SocketAddr::v4({127, 0, 0, 1}, 1080);
constexpr std::uint64_t default_transport_pool_size = 1;        // connections
constexpr std::uint64_t defaults_ssh_session_pool_cap = 2;      // sessions, from `[defaults]` only

// Section labels; also the provenance sources.
constexpr std::string_view defaults_label = "defaults";
constexpr std::string_view profile_label = "profile";
constexpr std::string_view command_line_source = "command-line";

// The option groups come first (option_groups.hpp); the rest in reading order.
struct TargetSettings : SshAccess, RemoteProgram, PeerTransport, RouteTuning, QuicTuning {
    std::string target;
    SocketAddr listen = default_listen;
    std::optional<TcpTarget> tcp_target;
    std::uint64_t transport_pool_size = default_transport_pool_size;
    std::optional<WorkloadHint> workload_hint;
    std::optional<std::uint64_t> ssh_session_pool_size;
    std::optional<SocketAddr> control_listen;

    // Provenance notes.
    std::optional<std::string> transport_pool_source;
    std::optional<std::string> transport_pool_reason;
    std::optional<std::string> ssh_session_pool_source;
    std::optional<std::string> ssh_session_pool_reason;
    std::optional<std::string> ssh_session_pool_warning;
    std::optional<std::string> transport_selection_source;
    std::optional<std::string> transport_selection_reason;

    bool operator==(const TargetSettings&) const = default;
};

// The SSH target of a remote installation or peer operation and the peer node's program
// and addresses there (no deploy policy: these operations always install).
struct RemoteTargetArgs : SshAccess {
    std::string target;
    std::optional<std::string> remote_path;
    std::optional<Path> remote_bin;
    RemotePlatform remote_os = RemotePlatform::Auto;
    std::optional<std::string> remote_token;
    SocketAddr remote_tcp = default_remote_tcp;
    SocketAddr remote_control = default_remote_control;

    bool operator==(const RemoteTargetArgs&) const = default;
};

// The node's TLS and QUIC listeners an installation sets up: their addresses, and the
// certificate, key and client CA paths on the remote host.
struct RemoteListenerArgs {
    std::optional<SocketAddr> remote_tls_transport, remote_quic_transport;
    std::optional<std::string> remote_tls_cert, remote_tls_key, remote_tls_client_ca;

    bool operator==(const RemoteListenerArgs&) const = default;
};

// The built-in defaults for `target`.
TargetSettings default_proxy_args(std::string target);

// Applies one table under `label` ("defaults" or "profile"). Throws "invalid {key} value
// {word}" for a deploy, remote_os or remote_transport word it does not know, before
// changing anything.
void apply_settings_section(TargetSettings& record, const ProxyProfile& section, std::string_view label);

// `[defaults]`, then the profile chosen by `profile_name` (or by the record's target), then
// the daemon's control_listen where the record has none.
void apply_config_sections(const ConfigFile& config, TargetSettings& record,
                           const std::optional<std::string>& profile_name);

// Completes `request` from the resolved settings of its target; the request's own values
// win. On error the request is untouched.
void resolve_target_settings(const ConfigFile& config, RemoteTargetArgs& request,
                             const std::optional<std::string>& profile_name);

}  // namespace kestovarn::config
