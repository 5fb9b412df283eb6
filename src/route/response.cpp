#include "route/response.hpp"

#include "common/or_null.hpp"

#include <fmt/format.h>

#include "route/labels.hpp"
#include "ssh/options.hpp"

namespace kestovarn::route {

namespace {

using nlohmann::json;
using config::TransportMode;

using common::or_null;

json tcp_target_json(const std::optional<config::TcpTarget>& t) {
    return t ? json(fmt::format("{}:{}", t->host, t->port)) : json(nullptr);
}

// The description fields a forward and a remote-direct route share.
RouteDescription proxy_description(const records::RouteArgs& route, const std::string& route_id,
                                   const RouteProxySettings& s) {
    RouteDescription d;
    d.route_id = route_id;
    d.transport_candidates = forward_transport_candidates(s);
    d.selected_transport = std::string(selected_transport_word(s.remote_transport));
    d.transport_selection_source = s.transport_selection_source.value_or("unknown");
    d.transport_selection_reason = s.transport_selection_reason.value_or("unknown");
    d.direct_transport_policy = direct_transport_policy_label(s.remote_transport);
    d.direct_transport_policy_reason = direct_transport_policy_reason(s.remote_transport);
    d.tls_peer_auth_mode = tls_peer_auth_mode_label(s.remote_transport, s.remote_client_cert.has_value(),
                                                    s.remote_client_key.has_value());
    d.ssh_mode = ssh_mode_label(s.remote_transport);
    d.ssh_mode_reason = ssh_mode_explanation(s.remote_transport);
    d.ssh_data_plane_reason = ssh_data_plane_reason_label(s.remote_transport, s.transport_selection_source);
    d.include_ssh_session_pool = true;
    d.ssh_session_pool = route_ssh_session_pool(s);
    d.topology = route_topology_hints(route, s);
    d.runtime = route_runtime_settings(s.route_tuning(), s.transport_pool_size, s.transport_pool_source,
                                       s.transport_pool_reason, s.pool_policy, s.workload_hint);
    d.next_action = "none";
    d.persist = !route.volatile_;
    return d;
}

}  // namespace

std::vector<std::string> forward_transport_candidates(const RouteProxySettings& s) {
    std::vector<std::string> out;
    if (s.remote_quic) out.emplace_back("quic");
    if (s.remote_tls) out.emplace_back("tls-tcp");
    if (s.allow_plain_tcp) out.emplace_back("plain-tcp");
    for (const char* word : {"ssh-native", "ssh-direct-tcpip", "ssh-exec"}) out.emplace_back(word);
    return out;
}

std::vector<std::string> direct_endpoint_urls(const RouteProxySettings& s) {
    std::vector<std::string> out;
    if (s.remote_quic) out.push_back("quic://" + s.remote_quic->to_string());
    if (s.remote_tls) out.push_back("tls-tcp://" + s.remote_tls->to_string());
    if (s.allow_plain_tcp) out.push_back("plain-tcp://" + s.remote_tcp.to_string());
    return out;
}

std::optional<SshSessionPoolSizing> route_ssh_session_pool(const RouteProxySettings& s) {
    if (s.remote_transport != TransportMode::SshNative) return std::nullopt;
    return SshSessionPoolSizing{s.ssh_session_pool_size.value_or(1), s.ssh_session_pool_source.value_or("unknown"),
                                s.ssh_session_pool_reason.value_or("unknown"), s.ssh_session_pool_warning};
}

RouteRuntimeSettings route_runtime_settings(const config::RouteTuning& tuning, std::uint64_t transport_pool_size,
                                            const std::optional<std::string>& pool_source,
                                            const std::optional<std::string>& pool_reason,
                                            const std::optional<std::string>& pool_policy,
                                            std::optional<config::WorkloadHint> workload_hint) {
    RouteRuntimeSettings r;
    r.route_tuning() = tuning;
    r.transport_pool_size = transport_pool_size;
    r.transport_pool_source = pool_source.value_or("implicit");
    r.transport_pool_reason = pool_reason.value_or("implicit single-worker default");
    r.pool_policy = pool_policy.value_or("large");
    r.workload_hint = workload_hint ? std::string(config::word_of(*workload_hint)) : "large";
    return r;
}

json route_topology_hints(const records::RouteArgs& route, const RouteProxySettings& s) {
    auto urls = direct_endpoint_urls(s);
    const auto target = ssh::ssh_target_args(route.target, route.ssh_access());
    json hints;
    hints["direct_private_candidates"] = urls;
    try {
        auto options = ssh::resolve_ssh_options(target);
        hints["ssh_target"] = fmt::format("{}:{}", options.host_name, options.port);
        json chain = json::array();
        for (const auto& hop : options.jump_chain)
            chain.push_back(fmt::format("{}@{}:{}", hop.user, hop.host_name, hop.port));
        const bool jumps = !chain.empty();
        hints["ssh_jump_chain"] = std::move(chain);
        bool loopback = false;
        for (const auto& url : urls) {
            if (url.ends_with("127.0.0.1") || url.find("127.0.0.1:") != std::string::npos) loopback = true;
        }
        if (jumps && !urls.empty()) {
            hints["warning"] =
                "SSH target uses ProxyJump; direct QUIC/TLS/plain peer endpoints do not automatically traverse the "
                "SSH jump path and may be unreachable. Prefer SSH fallback or a reachable peer endpoint.";
        } else if (loopback) {
            hints["warning"] =
                "direct peer endpoint is loopback; it is reachable only from the same machine or through SSH "
                "direct-tcpip fallback";
        } else {
            hints["warning"] = nullptr;
        }
    } catch (const std::exception& e) {
        hints["ssh_target"] = nullptr;
        hints["ssh_jump_chain"] = json::array();
        hints["warning"] = fmt::format("failed to resolve SSH target for topology hint: {}", e.what());
    }
    return hints;
}

json build_forward_route_response(const records::RouteArgs& route, const std::string& route_id,
                                  const RouteProxySettings& s) {
    auto d = proxy_description(route, route_id, s);
    d.direction = "local-uses-remote";
    d.owner = "local";
    d.mode = "local-forward";
    d.listener = json{{"owner", "local"}, {"listen", s.listen.to_string()}, {"tcp_target", tcp_target_json(s.tcp_target)}};
    d.egress = json{{"peer", route.target}, {"side", "remote"}, {"upstream_proxy", or_null(s.egress_proxy)}};
    return describe_route(d);
}

json build_remote_direct_route_response(const records::RouteArgs& route, const std::string& route_id,
                                        const RouteProxySettings& s, const SocketAddr& local_peer) {
    auto d = proxy_description(route, route_id, s);
    d.direction = "remote-uses-local";
    d.owner = "remote";
    d.mode = "direct";
    d.listener =
        json{{"owner", "remote"}, {"listen", s.listen.to_string()}, {"tcp_target", tcp_target_json(s.tcp_target)}};
    d.egress = json{{"peer", "local"},
                    {"side", "local"},
                    {"reachable_peer", local_peer.to_string()},
                    {"upstream_proxy", or_null(s.egress_proxy)}};
    return describe_route(d);
}

json build_reverse_link_route_response(bool volatile_, const std::string& route_id, const ReverseLinkPlan& plan,
                                       const std::optional<std::string>& fallback_reason) {
    RouteDescription d;
    d.route_id = route_id;
    d.direction = "remote-uses-local";
    d.owner = "local";
    d.mode = "reverse-link";
    d.listener = json{{"owner", "remote"},
                      {"listen", plan.remote_listen.to_string()},
                      {"tcp_target", tcp_target_json(plan.tcp_target)}};
    d.egress = json{{"peer", "local"}, {"side", "local"}, {"upstream_proxy", or_null(plan.egress_proxy)}};
    d.transport_candidates = {"ssh-reverse-link"};
    d.selected_transport = "ssh-reverse-link";
    d.runtime = route_runtime_settings(plan.route_tuning(), 1, plan.transport_pool_source, plan.transport_pool_reason,
                                       "large", config::WorkloadHint::Large);
    d.fallback_reason = fallback_reason;
    d.next_action = fallback_reason ? "set --local-peer <reachable-ip:port> for direct mode" : "none";
    d.persist = !volatile_;
    return describe_route(d);
}

std::optional<std::string> attach_connection_decision(RouteProxySettings& s, json& response) {
    const json* fallback = nullptr;
    if (response.is_object()) {
        auto ptr = json::json_pointer("/preflight/recommended_fallback");
        if (response.contains(ptr)) fallback = &response.at(ptr);
    }
    if (!fallback || !fallback->is_string()) return std::nullopt;
    const auto& source = s.transport_selection_source;
    const bool switchable = s.remote_transport == TransportMode::Auto ||
                            (source && (*source == "benchmark-tuned default" || *source == "topology"));
    if (!switchable) return std::nullopt;
    const auto& word = fallback->get_ref<const std::string&>();
    if (word != "ssh-native" && word != "ssh-direct-tcpip") return std::nullopt;

    const std::string reason(preflight_fallback_reason);
    s.remote_transport = TransportMode::SshNative;
    s.transport_selection_source = "route-preflight";
    s.transport_selection_reason = reason;
    response["selected_transport"] = "ssh-native";
    response["transport_selection_source"] = "route-preflight";
    response["transport_selection_reason"] = reason;
    response["ssh_mode"] = ssh_mode_label(TransportMode::SshNative);
    response["ssh_mode_reason"] = ssh_mode_explanation(TransportMode::SshNative);
    response["ssh_data_plane_reason"] =
        ssh_data_plane_reason_label(TransportMode::SshNative, std::string("route-preflight"));
    response["ssh_session_pool_size"] = s.ssh_session_pool_size.value_or(1);
    response["ssh_session_pool_source"] = s.ssh_session_pool_source.value_or("unknown");
    response["ssh_session_pool_reason"] = s.ssh_session_pool_reason.value_or("unknown");
    response["ssh_session_pool_warning"] = or_null(s.ssh_session_pool_warning);
    response["fallback_reason"] = reason;
    response["next_action"] = "using ssh-native fallback; no user action required";
    refresh_decision_chain(response);
    return reason;
}

}  // namespace kestovarn::route
