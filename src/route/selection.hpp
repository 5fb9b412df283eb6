// Transport selection of one route: the pool sizing and timings, the forward selection by
// ordered rules (each recording its source word and reason), the connect decision of a
// remote-uses-local route and its two plan shapes. No I/O apart from one log event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/document.hpp"
#include "records/proxy_args.hpp"
#include "records/reverse_task_args.hpp"
#include "records/route_args.hpp"

namespace kestovarn::route {

using config::SocketAddr;

// The planned settings of a forward or remote-direct route: the proxy arguments plus the
// route id and the volatile flag.
struct RouteProxySettings : records::ProxyArgs {
    std::string route_id;
    bool volatile_ = false;
};

struct PoolSizing {
    std::uint64_t reconnect_delay_secs = 5;
    std::uint64_t reconnect_max_delay_secs = 60;
    std::uint64_t connect_timeout_secs = 30;
    common::QuicTransportOptions quic;
    config::WorkloadHint workload_hint = config::WorkloadHint::Concurrent;
    std::uint64_t transport_pool_size = 1;
    std::string transport_pool_source;
    std::string transport_pool_reason;
    std::string pool_policy;
    std::uint64_t ssh_session_pool_size = 1;
    std::string ssh_session_pool_source;
    std::string ssh_session_pool_reason;
    std::optional<std::string> ssh_session_pool_warning;
    bool no_reconnect = false;
};

// Throws "{option} must be greater than zero" for the first QUIC option that is 0.
PoolSizing resolve_transport_pool_size(const records::RouteArgs& route, const config::ConfigFile& config);

// Throws "invalid deploy value {}" / "invalid remote_os value {}" with the quoted word.
config::DeployPolicy parse_deploy_policy(config::DeployPolicy route_choice, const config::ConfigFile& config);
config::RemotePlatform parse_remote_os(std::string_view text);

RouteProxySettings select_forward_transport(const records::RouteArgs& route, const config::ConfigFile& config,
                                            std::string target, bool remote_owned);

struct ReverseLinkPlan : records::ReverseTaskArgs {
    std::string route_id;
    bool volatile_ = false;
};

// The remote host part of a remote-direct plan, from the route alone.
struct RemoteHostPart {
    std::string target;
    std::vector<std::string> ssh_args;
    std::vector<std::filesystem::path> identity;
    std::vector<std::string> jump;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> known_hosts;
    bool accept_new = false;
    bool insecure_ignore_host_key = false;
    std::optional<std::string> remote_path;
    std::optional<std::filesystem::path> remote_bin;
    config::RemotePlatform remote_os = config::RemotePlatform::Auto;
    SocketAddr remote_tcp;
    SocketAddr remote_control;
};

struct RemoteDirectPlan {
    RouteProxySettings local_egress;
    RemoteHostPart remote;
};

// How a remote-uses-local route connects.
struct ConnectDirect {
    SocketAddr peer;
};
struct ConnectReverseLink {
    std::string reason;
};
struct ConnectError {
    std::string reason;
};
using ConnectDecision = std::variant<ConnectDirect, ConnectReverseLink, ConnectError>;

ConnectDecision fallback_to_reverse_link(const records::RouteArgs& route, const config::ConfigFile& config);
RemoteDirectPlan select_remote_direct_transport(const records::RouteArgs& route, const config::ConfigFile& config,
                                                const SocketAddr& peer, std::string daemon_token);
ReverseLinkPlan select_reverse_link_transport(const records::RouteArgs& route, const config::ConfigFile& config);

// The id format "{flow}:{target}:{port}" unless the route names its own.
std::string route_id_for(const records::RouteArgs& route, std::string_view flow);

// Loopback as planning means it: IPv4 127/8 or exactly ::1.
bool is_loopback(const SocketAddr& addr);

}  // namespace kestovarn::route
