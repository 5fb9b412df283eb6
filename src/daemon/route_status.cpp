#include "daemon/routes.hpp"

#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/status.hpp"
#include "route/description.hpp"
#include "route/labels.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using config::TransportMode;

route::TransportDecisionInput decision_input(const records::ProxyArgs& a) {
    route::TransportDecisionInput in;
    const auto mode = a.remote_transport;
    in.selected_transport = std::string(route::selected_transport_word(mode));
    in.transport_selection_source = a.transport_selection_source.value_or("unknown");
    in.transport_selection_reason =
        a.transport_selection_reason.value_or("daemon received an already-materialized forward route task");
    in.transport_pool_size = a.transport_pool_size;
    in.transport_pool_source = a.transport_pool_source.value_or("route-task");
    in.transport_pool_reason =
        a.transport_pool_reason.value_or("daemon received an already-materialized forward route task");
    in.pool_policy = a.pool_policy.value_or("explicit");
    if (a.workload_hint) in.workload_hint = std::string(config::word_of(*a.workload_hint));
    switch (mode) {
        case TransportMode::QuicNative:
        case TransportMode::Quic:
            if (a.remote_quic) in.endpoint = "quic://" + a.remote_quic->to_string();
            break;
        case TransportMode::TlsTcp:
            if (a.remote_tls) in.endpoint = "tls-tcp://" + a.remote_tls->to_string();
            break;
        case TransportMode::DirectTcp: in.endpoint = "plain-tcp://" + a.remote_tcp.to_string(); break;
        case TransportMode::Tcp: in.endpoint = "ssh-direct-tcpip://" + a.remote_tcp.to_string(); break;
        default: break;
    }
    if (a.preflight_recommended_fallback || a.preflight_selected_reason || a.preflight_repair_hint ||
        !a.preflight_candidate_failures.empty())
        in.preflight = route::PreflightSummary{a.preflight_candidate_failures, a.preflight_recommended_fallback,
                                               a.preflight_selected_reason, a.preflight_repair_hint};
    if (mode == TransportMode::SshNative)
        in.ssh_session_pool = route::SshSessionPoolSizing{a.ssh_session_pool_size.value_or(1),
                                                          a.ssh_session_pool_source.value_or("unknown"),
                                                          a.ssh_session_pool_reason.value_or("unknown"),
                                                          a.ssh_session_pool_warning};
    in.direct_transport_policy = route::direct_transport_policy_label(mode);
    in.direct_transport_policy_reason = route::direct_transport_policy_reason(mode);
    in.tls_peer_auth_mode =
        route::tls_peer_auth_mode_label(mode, a.remote_client_cert.has_value(), a.remote_client_key.has_value());
    in.ssh_mode = route::ssh_mode_label(mode);
    in.ssh_mode_reason = route::ssh_mode_explanation(mode);
    in.ssh_data_plane_reason = route::ssh_data_plane_reason_label(mode, a.transport_selection_source);
    in.route_tuning() = a.route_tuning();
    in.requires_external_ssh = mode == TransportMode::Exec;
    return in;
}

json reverse_decision(const records::ReverseTaskArgs& a) {
    return json{{"connect_timeout_secs", a.connect_timeout_secs},
                {"connection_decision",
                 {{"reason", "remote-uses-local reverse-link uses the SSH-established reverse channel"},
                  {"requires_external_ssh", false},
                  {"selected_transport", "ssh-reverse-link"},
                  {"source", "topology"}}},
                {"no_reconnect", a.no_reconnect},
                {"reconnect_delay_secs", a.reconnect_delay_secs},
                {"reconnect_max_delay_secs", a.reconnect_max_delay_secs},
                {"selected_transport", "ssh-reverse-link"},
                {"transport_pool_reason",
                 a.transport_pool_reason.value_or("reverse-link currently uses one SSH-established route link")},
                {"transport_pool_size", 1},
                {"transport_pool_source", a.transport_pool_source.value_or("fixed")}};
}

std::pair<const char*, const char*> phase_of(const std::string& state) {
    if (state == "running") return {"ready", "none"};
    if (state == "stopped" || state == "stopping") return {"stopped", "remove-or-restart-route"};
    if (state == "failed" || state == "error") return {"failed", "restart-route"};
    return {"starting", "wait"};
}

using common::or_null;

// A running route whose link is down after its workers tried and failed: the supervisor's
// "running" says only that the route's task runs.
constexpr std::string_view link_down_phase = "blocked";
constexpr std::string_view peer_update_action = "peer-update";
constexpr std::string_view link_check_action = "check-peer-link";

bool link_is_down(const json& link) {
    if (!link.is_object()) return false;
    const auto at = [&](const char* key) { return link.contains(key) ? link[key] : json(); };
    const auto failed = at("failed_connects");
    return at("connected") == false && at("pool_degraded_reason") == "all_workers_unavailable" &&
           at("last_error").is_string() && failed.is_number_unsigned() && failed.get<std::uint64_t>() > 0;
}

bool repaired_by_peer_update(const proxy::ControllerState& controller) {
    std::lock_guard lock(controller.texts_mutex);
    return controller.last_bridge_needs_peer_update;
}

// The route object of one registry entry; the caller holds the registry lock.
asio::awaitable<json> route_object(const std::string& id, const RegisteredRoute& r) {
    RouteRuntimeStatus s;
    {
        auto g = co_await r.status->lock.lock();
        s = r.status->status;
    }
    const auto [phase, next] = phase_of(s.state);
    json link = nullptr;
    if (r.plane.controller) link = proxy::render_controller_status(*r.plane.controller);
    else if (r.plane.native) link = r.plane.native->document();
    const auto job_id = "route:" + id;
    json runtime = route::is_forward(r.spec) ? route::build_transport_decision(decision_input(std::get<0>(r.spec)))
                                             : reverse_decision(std::get<1>(r.spec));
    json stats{{"attempts", s.starts},        {"last_error", or_null(s.last_error)}, {"last_event", s.message},
               {"restart_count", s.restarts}, {"started_at_unix", s.created_at_unix}, {"state", s.state},
               {"updated_at_unix", s.updated_at_unix}};
    json readiness{{"attempts", s.starts},      {"blocker", or_null(s.last_error)}, {"job_id", job_id},
                   {"managed_by", "current-daemon"}, {"next_action", next},   {"peer", r.peer},
                   {"phase", phase},              {"retry_count", s.restarts}, {"route_id", id},
                   {"state", s.state},            {"updated_at", s.updated_at_unix}};
    if (s.state == "running" && link_is_down(link)) {
        const bool update = r.plane.controller && repaired_by_peer_update(*r.plane.controller);
        readiness["phase"] = link_down_phase;
        readiness["blocker"] = link["last_error"];
        readiness["next_action"] = update ? peer_update_action : link_check_action;
    }
    co_return json{{"id", id},
                   {"direction", r.direction},
                   {"detail", r.detail},
                   {"listen", r.listen.to_string()},
                   {"peer", r.peer},
                   {"persist", r.persist},
                   {"created_at_unix", r.created_at_unix},
                   {"fallback_reason", or_null(r.fallback_reason)},
                   {"task_finished", r.task.finished()},
                   {"runtime", std::move(runtime)},
                   {"state", s.state},
                   {"last_error", or_null(s.last_error)},
                   {"started_at", s.created_at_unix},
                   {"updated_at", s.updated_at_unix},
                   {"readiness", std::move(readiness)},
                   {"managed_by", "current-daemon"},
                   {"job_id", job_id},
                   {"stats", std::move(stats)},
                   {"link", link}};
}

}  // namespace

asio::awaitable<json> collect_route_statuses(StatePtr state) {
    auto& registry = route_registry(*state);
    json routes = json::array();
    auto guard = co_await registry.lock.lock();
    for (const auto& [id, r] : registry.routes) {
        auto object = co_await route_object(id, r);
        routes.push_back(std::move(object));
    }
    co_return routes;
}

asio::awaitable<std::optional<common::FailureClass>> route_failure_class(StatePtr state, std::string id) {
    auto& registry = route_registry(*state);
    auto guard = co_await registry.lock.lock();
    auto it = registry.routes.find(id);
    if (it == registry.routes.end()) co_return std::nullopt;
    auto g = co_await it->second.status->lock.lock();
    co_return it->second.status->status.last_error_class;
}

asio::awaitable<std::optional<ReverseListenerState>> reverse_listener_of(StatePtr state, std::string id) {
    std::shared_ptr<reverse::ReverseListenerWatch> watch;
    {
        auto& registry = route_registry(*state);
        auto guard = co_await registry.lock.lock();
        if (auto it = registry.routes.find(id); it != registry.routes.end()) watch = it->second.plane.reverse_listener;
    }
    if (!watch) co_return std::nullopt;
    ReverseListenerState s;
    std::exception_ptr failure;
    {
        std::lock_guard lock(watch->lock);
        s.ready = watch->ready;
        failure = watch->failure;
    }
    if (failure) {
        const auto chain = common::error_chain(failure);
        if (!chain.empty()) s.failure = chain.front();
        s.failure_class = common::failure_of(failure);
    }
    co_return s;
}

asio::awaitable<std::optional<json>> route_status_of(StatePtr state, std::string id) {
    auto& registry = route_registry(*state);
    auto guard = co_await registry.lock.lock();
    auto it = registry.routes.find(id);
    if (it == registry.routes.end()) co_return std::nullopt;
    // As the node status shows it: that document leaves no user information in a proxy URL.
    const auto object = co_await route_object(it->first, it->second);
    co_return common::redact_proxy_urls(object);
}

}  // namespace kestovarn::daemon
