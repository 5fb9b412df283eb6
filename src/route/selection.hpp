// Transport selection of one route: the pool sizing and timings, the forward selection by
// ordered rules (each recording its source word and reason), the connect decision of a
// remote-uses-local route and its two plan shapes. No I/O apart from one log event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/document.hpp"
#include "config/resolve.hpp"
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

// The route tuning (defaults of config/option_groups.hpp) with the QUIC options and the
// pool sizes and their notes.
struct PoolSizing : config::RouteTuning {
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

// The remote host part of a remote-direct plan, from the route alone (no remote token).
using RemoteHostPart = config::RemoteTargetArgs;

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
