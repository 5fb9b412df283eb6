// The documents that explain a route: the route description of a plan with its runtime
// object and decision chain, and the transport decision of a stored route. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/option_groups.hpp"

namespace kestovarn::route {

struct SshSessionPoolSizing {
    std::uint64_t size = 1;
    std::string source;
    std::string reason;
    std::optional<std::string> warning;
};

// The route tuning with the transport pool and its notes.
struct RouteRuntimeSettings : config::RouteTuning {
    std::uint64_t transport_pool_size = 0;
    std::string transport_pool_source;
    std::string transport_pool_reason;
    std::string pool_policy;
    std::string workload_hint;
};

struct RouteDescription {
    std::string route_id;
    std::string direction;
    std::string owner;
    std::string mode;
    nlohmann::json listener;
    nlohmann::json egress;
    std::vector<std::string> transport_candidates;
    std::string selected_transport;
    std::optional<std::string> transport_selection_source;
    std::optional<std::string> transport_selection_reason;
    nlohmann::json direct_transport_policy;
    nlohmann::json direct_transport_policy_reason;
    nlohmann::json tls_peer_auth_mode;
    nlohmann::json ssh_mode;
    nlohmann::json ssh_mode_reason;
    nlohmann::json ssh_data_plane_reason;
    bool include_ssh_session_pool = false;
    std::optional<SshSessionPoolSizing> ssh_session_pool;
    std::optional<nlohmann::json> topology;
    std::optional<nlohmann::json> preflight;
    RouteRuntimeSettings runtime;
    std::optional<std::string> fallback_reason;
    std::string next_action;
    bool persist = false;
};

nlohmann::json describe_route_runtime(const RouteRuntimeSettings& runtime);
nlohmann::json build_decision_chain(const RouteDescription& description, const nlohmann::json& runtime);
nlohmann::json describe_route(const RouteDescription& description);
// Rebuilds `decision_chain` of a description object from its keys; anything else is left.
void refresh_decision_chain(nlohmann::json& description);

struct PreflightSummary {
    std::vector<nlohmann::json> candidate_failures;
    std::optional<std::string> recommended_fallback;
    std::optional<std::string> selected_reason;
    std::optional<std::string> repair_hint;
};

// The route tuning with the selection, pool and mode facts of one stored route.
struct TransportDecisionInput : config::RouteTuning {
    std::string selected_transport;
    std::string transport_selection_source;
    std::string transport_selection_reason;
    std::uint64_t transport_pool_size = 0;
    std::string transport_pool_source;
    std::string transport_pool_reason;
    std::string pool_policy;
    std::optional<std::string> workload_hint;
    std::optional<std::string> endpoint;
    std::optional<PreflightSummary> preflight;
    std::optional<SshSessionPoolSizing> ssh_session_pool;
    nlohmann::json direct_transport_policy;
    nlohmann::json direct_transport_policy_reason;
    nlohmann::json tls_peer_auth_mode;
    nlohmann::json ssh_mode;
    nlohmann::json ssh_mode_reason;
    nlohmann::json ssh_data_plane_reason;
    bool requires_external_ssh = false;
};

nlohmann::json build_transport_decision(const TransportDecisionInput& input);

}  // namespace kestovarn::route
