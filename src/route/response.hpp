// The route plan response of each route kind, its feeding builders (candidates, direct
// endpoint URLs, topology hints, SSH session pool sizing, runtime settings) and the
// connection decision that turns a preflight recommendation into the route's transport.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "route/description.hpp"
#include "route/selection.hpp"

namespace kestovarn::route {

std::vector<std::string> forward_transport_candidates(const RouteProxySettings& settings);
std::vector<std::string> direct_endpoint_urls(const RouteProxySettings& settings);
std::optional<SshSessionPoolSizing> route_ssh_session_pool(const RouteProxySettings& settings);
RouteRuntimeSettings route_runtime_settings(const config::RouteTuning& tuning, std::uint64_t transport_pool_size,
                                            const std::optional<std::string>& pool_source,
                                            const std::optional<std::string>& pool_reason,
                                            const std::optional<std::string>& pool_policy,
                                            std::optional<config::WorkloadHint> workload_hint);
nlohmann::json route_topology_hints(const records::RouteArgs& route, const RouteProxySettings& settings);

nlohmann::json build_forward_route_response(const records::RouteArgs& route, const std::string& route_id,
                                            const RouteProxySettings& settings);
nlohmann::json build_remote_direct_route_response(const records::RouteArgs& route, const std::string& route_id,
                                                  const RouteProxySettings& settings, const SocketAddr& local_peer);
nlohmann::json build_reverse_link_route_response(bool volatile_, const std::string& route_id,
                                                 const ReverseLinkPlan& plan,
                                                 const std::optional<std::string>& fallback_reason);

// Switches an automatically chosen transport to ssh-native when the preflight recommended
// it; returns the fallback reason when it did.
std::optional<std::string> attach_connection_decision(RouteProxySettings& settings, nlohmann::json& response);

inline constexpr std::string_view preflight_fallback_reason =
    "direct private transport preflight failed; selected SSH native direct-tcpip fallback";

}  // namespace kestovarn::route
