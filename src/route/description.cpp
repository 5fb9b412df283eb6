#include "route/description.hpp"

#include "common/or_null.hpp"

namespace kestovarn::route {

namespace {

using nlohmann::json;

// X[k]: the value under `k` when `x` is an object holding it.
const json* lookup(const std::optional<json>& x, const char* key) {
    if (!x || !x->is_object()) return nullptr;
    auto it = x->find(key);
    return it == x->end() ? nullptr : &*it;
}
json value_or(const json* v, json fallback) { return v ? *v : std::move(fallback); }

bool non_empty_array(const json* v) { return v && v->is_array() && !v->empty(); }

std::string topology_class(const std::optional<json>& preflight, const std::optional<json>& topology) {
    if (const auto* results = lookup(preflight, "results"); results && results->is_array()) {
        for (const auto& r : *results) {
            if (!r.is_object()) continue;
            auto p = r.find("protocol");
            auto reach = r.find("reachable");
            if (p == r.end() || !p->is_string() || reach == r.end() || !reach->is_boolean() || !reach->get<bool>())
                continue;
            const auto& word = p->get_ref<const std::string&>();
            if (word == "plain-tcp" || word == "tls-tcp" || word == "quic") return "direct-reachable";
        }
    }
    if (const auto* fb = lookup(preflight, "recommended_fallback"); fb && fb->is_string()) return "ssh-only";
    if (!topology || !topology->is_object()) return "ssh-reachable";
    const bool jumps = non_empty_array(lookup(topology, "ssh_jump_chain"));
    const bool direct = non_empty_array(lookup(topology, "direct_private_candidates"));
    if (jumps && direct) return "mixed";
    if (direct) return "unknown-direct";
    return "ssh-reachable";
}

bool explicit_override(const std::string& source) { return source == "profile" || source == "cli"; }

using common::or_null;

}  // namespace

json describe_route_runtime(const RouteRuntimeSettings& r) {
    return json{{"reconnect_delay_secs", r.reconnect_delay_secs},
                {"reconnect_max_delay_secs", r.reconnect_max_delay_secs},
                {"connect_timeout_secs", r.connect_timeout_secs},
                {"transport_pool_size", r.transport_pool_size},
                {"transport_pool_source", r.transport_pool_source},
                {"transport_pool_reason", r.transport_pool_reason},
                {"pool_policy", r.pool_policy},
                {"workload_hint", r.workload_hint},
                {"no_reconnect", r.no_reconnect}};
}

json build_decision_chain(const RouteDescription& d, const json& runtime) {
    const auto& pf = d.preflight;
    json chain;
    chain["preflight"] = json{{"kind", value_or(lookup(pf, "kind"), nullptr)},
                              {"recommended_fallback", value_or(lookup(pf, "recommended_fallback"), nullptr)},
                              {"selected_reason", value_or(lookup(pf, "selected_reason"), nullptr)},
                              {"repair_hint", value_or(lookup(pf, "repair_hint"), nullptr)},
                              {"candidate_failures", value_or(lookup(pf, "candidate_failures"), json::array())}};
    chain["topology"] =
        json{{"class", topology_class(d.preflight, d.topology)},
             {"ssh_jump_chain", value_or(lookup(d.topology, "ssh_jump_chain"), json::array())},
             {"direct_private_candidates", value_or(lookup(d.topology, "direct_private_candidates"), json::array())}};
    const auto source = d.transport_selection_source.value_or("unknown");
    chain["policy"] = json{{"direct_transport_policy", d.direct_transport_policy},
                           {"direct_transport_policy_reason", d.direct_transport_policy_reason},
                           {"tls_peer_auth_mode", d.tls_peer_auth_mode},
                           {"ssh_data_plane_reason", d.ssh_data_plane_reason},
                           {"explicit_user_override", explicit_override(source)},
                           {"selection_source", source}};
    std::optional<json> rt = runtime;
    chain["workload"] = json{{"hint", value_or(lookup(rt, "workload_hint"), nullptr)},
                             {"pool_policy", value_or(lookup(rt, "pool_policy"), nullptr)},
                             {"transport_pool_size", value_or(lookup(rt, "transport_pool_size"), nullptr)}};
    chain["selected_transport"] = d.selected_transport;
    chain["selected_reason"] = d.transport_selection_reason.value_or("unknown");
    chain["fallback_reason"] = or_null(d.fallback_reason);
    chain["next_action"] = d.next_action;
    return chain;
}

json describe_route(const RouteDescription& d) {
    json out;
    out["route_id"] = d.route_id;
    out["direction"] = d.direction;
    out["owner"] = d.owner;
    out["mode"] = d.mode;
    out["listener"] = d.listener;
    out["egress"] = d.egress;
    out["transport_candidates"] = d.transport_candidates;
    out["selected_transport"] = d.selected_transport;
    if (d.transport_selection_source) out["transport_selection_source"] = *d.transport_selection_source;
    if (d.transport_selection_reason) out["transport_selection_reason"] = *d.transport_selection_reason;
    const bool labels = d.transport_selection_source || d.transport_selection_reason ||
                        !d.direct_transport_policy.is_null() || !d.direct_transport_policy_reason.is_null() ||
                        !d.tls_peer_auth_mode.is_null() || !d.ssh_mode.is_null() || !d.ssh_mode_reason.is_null() ||
                        !d.ssh_data_plane_reason.is_null();
    if (labels) {
        out["direct_transport_policy"] = d.direct_transport_policy;
        out["direct_transport_policy_reason"] = d.direct_transport_policy_reason;
        out["tls_peer_auth_mode"] = d.tls_peer_auth_mode;
        out["ssh_mode"] = d.ssh_mode;
        out["ssh_mode_reason"] = d.ssh_mode_reason;
        out["ssh_data_plane_reason"] = d.ssh_data_plane_reason;
    }
    if (d.include_ssh_session_pool) {
        const auto& pool = d.ssh_session_pool;
        out["ssh_session_pool_size"] = pool ? json(pool->size) : json(nullptr);
        out["ssh_session_pool_source"] = pool ? json(pool->source) : json(nullptr);
        out["ssh_session_pool_reason"] = pool ? json(pool->reason) : json(nullptr);
        out["ssh_session_pool_warning"] = pool ? or_null(pool->warning) : json(nullptr);
    }
    if (d.topology) out["topology"] = *d.topology;
    if (d.preflight) out["preflight"] = *d.preflight;
    auto runtime = describe_route_runtime(d.runtime);
    out["runtime"] = runtime;
    out["fallback_reason"] = or_null(d.fallback_reason);
    out["next_action"] = d.next_action;
    out["persist"] = d.persist;
    out["decision_chain"] = build_decision_chain(d, runtime);
    return out;
}

void refresh_decision_chain(json& value) {
    if (!value.is_object() || value.empty()) return;
    for (const char* key : {"route_id", "direction", "owner", "mode"}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return;
    }
    auto string_at = [&](const json& obj, const char* key) -> std::optional<std::string> {
        if (!obj.is_object()) return std::nullopt;
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto any_at = [&](const char* key) -> json {
        auto it = value.find(key);
        return it == value.end() ? json(nullptr) : *it;
    };
    auto opt_at = [&](const char* key) -> std::optional<json> {
        auto it = value.find(key);
        if (it == value.end()) return std::nullopt;
        return *it;
    };
    RouteDescription d;
    d.selected_transport = string_at(value, "selected_transport").value_or("unknown");
    d.transport_selection_source = string_at(value, "transport_selection_source");
    d.transport_selection_reason = string_at(value, "transport_selection_reason");
    d.fallback_reason = string_at(value, "fallback_reason");
    d.next_action = string_at(value, "next_action").value_or("none");
    d.direct_transport_policy = any_at("direct_transport_policy");
    d.direct_transport_policy_reason = any_at("direct_transport_policy_reason");
    d.tls_peer_auth_mode = any_at("tls_peer_auth_mode");
    d.ssh_data_plane_reason = any_at("ssh_data_plane_reason");
    d.topology = opt_at("topology");
    d.preflight = opt_at("preflight");
    const json runtime = any_at("runtime");
    d.runtime.workload_hint = string_at(runtime, "workload_hint").value_or("large");
    d.runtime.pool_policy = string_at(runtime, "pool_policy").value_or("large");
    if (runtime.is_object()) {
        auto it = runtime.find("transport_pool_size");
        if (it != runtime.end() && it->is_number_unsigned()) d.runtime.transport_pool_size = it->get<std::uint64_t>();
        else if (it != runtime.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            d.runtime.transport_pool_size = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    value["decision_chain"] = build_decision_chain(d, describe_route_runtime(d.runtime));
}

json build_transport_decision(const TransportDecisionInput& in) {
    const json hint = or_null(in.workload_hint);
    json details{{"direct_transport_policy", in.direct_transport_policy},
                 {"direct_transport_policy_reason", in.direct_transport_policy_reason},
                 {"tls_peer_auth_mode", in.tls_peer_auth_mode},
                 {"ssh_mode", in.ssh_mode},
                 {"ssh_mode_reason", in.ssh_mode_reason},
                 {"ssh_data_plane_reason", in.ssh_data_plane_reason},
                 {"transport_pool_size", in.transport_pool_size},
                 {"transport_pool_source", in.transport_pool_source},
                 {"transport_pool_reason", in.transport_pool_reason},
                 {"pool_policy", in.pool_policy},
                 {"workload_hint", hint}};
    json connection{{"selected_transport", in.selected_transport},
                    {"source", in.transport_selection_source},
                    {"reason", in.transport_selection_reason},
                    {"requires_external_ssh", in.requires_external_ssh}};
    if (in.endpoint) connection["endpoint"] = *in.endpoint;
    connection["details"] = std::move(details);

    const auto& pf = in.preflight;
    const bool preflight_present = pf && (pf->recommended_fallback || pf->selected_reason || pf->repair_hint ||
                                          !pf->candidate_failures.empty());
    const bool no_fallback = !pf || !pf->recommended_fallback;
    json preflight = nullptr;
    if (preflight_present) {
        preflight = json{{"recommended_fallback", or_null(pf->recommended_fallback)},
                         {"selected_reason", pf->selected_reason.value_or("unknown")},
                         {"repair_hint", pf->repair_hint.value_or("unknown")},
                         {"candidate_failures", pf->candidate_failures}};
    }
    json chain;
    chain["preflight"] = preflight;
    chain["topology"] = json{{"class", no_fallback ? "runtime-materialized" : "ssh-only"}};
    chain["policy"] = json{{"direct_transport_policy", in.direct_transport_policy},
                           {"direct_transport_policy_reason", in.direct_transport_policy_reason},
                           {"tls_peer_auth_mode", in.tls_peer_auth_mode},
                           {"ssh_data_plane_reason", in.ssh_data_plane_reason},
                           {"explicit_user_override", explicit_override(in.transport_selection_source)},
                           {"selection_source", in.transport_selection_source}};
    chain["workload"] =
        json{{"hint", hint}, {"pool_policy", in.pool_policy}, {"transport_pool_size", in.transport_pool_size}};
    chain["selected_transport"] = in.selected_transport;
    chain["selected_reason"] = in.transport_selection_reason;
    chain["fallback_reason"] = no_fallback ? json(nullptr) : json(in.transport_selection_reason);
    chain["next_action"] = no_fallback ? "none" : "using materialized preflight selection";

    const auto& pool = in.ssh_session_pool;
    json out;
    out["selected_transport"] = in.selected_transport;
    out["transport_selection_source"] = in.transport_selection_source;
    out["transport_selection_reason"] = in.transport_selection_reason;
    out["connection_decision"] = std::move(connection);
    out["direct_transport_policy"] = in.direct_transport_policy;
    out["direct_transport_policy_reason"] = in.direct_transport_policy_reason;
    out["tls_peer_auth_mode"] = in.tls_peer_auth_mode;
    out["preflight"] = preflight;
    out["decision_chain"] = std::move(chain);
    out["ssh_mode"] = in.ssh_mode;
    out["ssh_mode_reason"] = in.ssh_mode_reason;
    out["ssh_data_plane_reason"] = in.ssh_data_plane_reason;
    out["ssh_session_pool_size"] = pool ? json(pool->size) : json(nullptr);
    out["ssh_session_pool_source"] = pool ? json(pool->source) : json(nullptr);
    out["ssh_session_pool_reason"] = pool ? json(pool->reason) : json(nullptr);
    out["ssh_session_pool_warning"] = pool ? or_null(pool->warning) : json(nullptr);
    out["transport_pool_size"] = in.transport_pool_size;
    out["transport_pool_source"] = in.transport_pool_source;
    out["transport_pool_reason"] = in.transport_pool_reason;
    out["pool_policy"] = in.pool_policy;
    out["workload_hint"] = hint;
    out["connect_timeout_secs"] = in.connect_timeout_secs;
    out["reconnect_delay_secs"] = in.reconnect_delay_secs;
    out["reconnect_max_delay_secs"] = in.reconnect_max_delay_secs;
    out["no_reconnect"] = in.no_reconnect;
    return out;
}

}  // namespace kestovarn::route
