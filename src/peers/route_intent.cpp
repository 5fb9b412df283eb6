#include "peers/route_intent.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "config/descriptor.hpp"
#include "config/identity.hpp"
#include "daemon/routes.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/host.hpp"
#include "deploy/install.hpp"
#include "peers/remote_peer.hpp"
#include "route/preflight.hpp"
#include "route/response.hpp"

namespace kestovarn::peers {

namespace asio = boost::asio;
using daemon::NodeRequest;
using daemon::StatePtr;
using nlohmann::json;
using records::RouteArgs;

namespace {

const auto& log() { return common::logger_once<"kestovarn::peers">(); }

asio::awaitable<config::ConfigFile> config_copy(const StatePtr& state) {
    auto guard = co_await state->config_lock.lock_shared();
    co_return state->config;
}

const json* pointer_or_null(const json& value, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!value.is_object() || !value.contains(p)) return nullptr;
    return &value.at(p);
}

json member_or_null(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? json(nullptr) : *it;
}

// The first that is present and not null.
json first_of(std::initializer_list<json> values) {
    for (const auto& v : values)
        if (!v.is_null()) return v;
    return nullptr;
}

json accepted_health(std::string_view message) { return {{"status", "accepted"}, {"message", message}}; }

// The installation request of a route's target (profile and [defaults] fill the rest).
deploy::InstallRemoteArgs route_peer_request(const RouteArgs& route, const config::ConfigFile& config) {
    deploy::InstallRemoteArgs t;
    t.ssh_access() = route.ssh_access();
    t.accept_new = t.accept_new || config.defaults.accept_new.value_or(false);
    t.insecure_ignore_host_key = t.insecure_ignore_host_key || config.defaults.insecure_ignore_host_key.value_or(false);
    t.target = route.target;
    t.remote_path = route.remote_path;
    t.remote_bin = route.remote_bin;
    t.remote_token = route.remote_token;
    t.remote_os = route.remote_os;
    if (t.remote_os == config::RemotePlatform::Auto) {
        const auto profile = config.profiles.find(route.target);
        const auto& text = profile != config.profiles.end() && profile->second.remote_os ? profile->second.remote_os
                                                                                          : config.defaults.remote_os;
        if (text) t.remote_os = route::parse_remote_os(*text);
    }
    if (route.remote_tcp) t.remote_tcp = *route.remote_tcp;
    if (route.remote_control) t.remote_control = *route.remote_control;
    t.persist = deploy::PersistMode::auto_;
    return t;
}

// The local route reply: the plan, its follow-up fields and the readiness record.
AcceptedRouteIntent local_route_reply(json response, json plan) {
    const json route_id = first_of({member_or_null(plan, "route_id"), member_or_null(response, "id")});
    const json* listener = pointer_or_null(plan, "/listener/listen");
    const json listen = first_of({listener ? *listener : json(nullptr), member_or_null(response, "listen")});
    const std::optional<std::string> id =
        route_id.is_string() ? std::optional(route_id.get<std::string>()) : std::nullopt;
    const auto remote_url = egress_upstream_proxy(plan, listen);
    response["route_id"] = route_id;
    response["selected_transport"] = member_or_null(plan, "selected_transport");
    response["connect_mode"] = member_or_null(plan, "mode");
    response["remote_listen"] = listen;
    if (!response.contains("listen")) response["listen"] = listen;
    if (!response.contains("owner")) response["owner"] = first_of({member_or_null(plan, "owner"), json("local")});
    response["remote_url"] = common::or_null(remote_url);
    response["fallback_reason"] =
        first_of({member_or_null(plan, "fallback_reason"), member_or_null(response, "fallback_reason")});
    response["cleanup_command"] = id ? json("kestovarn down --route-id " + *id) : json(nullptr);
    response["health"] = accepted_health("route accepted; query `kestovarn status --json` for daemon-owned health");
    response["job_id"] = id ? json("route:" + *id) : json(nullptr);
    response["readiness"] = route_intent_accepted_reply(id, "route accepted");
    response["plan"] = std::move(plan);
    return {std::move(response), remote_url};
}

// Local-uses-remote: plan, ensure the peer the transport needs, plan again, start.
asio::awaitable<AcceptedRouteIntent> local_path(StatePtr state, RouteArgs route) {
    const auto route_id = route::route_id_for(route, "local-via-remote");
    auto plan_once = [&](route::RouteProxySettings& selection, json& plan,
                         std::optional<std::string>& fallback) -> asio::awaitable<void> {
        const auto config = co_await config_copy(state);
        selection = route::select_forward_transport(route, config, route.target, false);
        plan = route::build_forward_route_response(route, route_id, selection);
        co_await route::run_route_preflight(plan, selection);
        fallback = route::attach_connection_decision(selection, plan);
    };
    route::RouteProxySettings selection;
    json plan;
    std::optional<std::string> fallback;
    co_await plan_once(selection, plan, fallback);
    if (selection.remote_transport != config::TransportMode::SshNative) {
        co_await ensure_route_intent_peer(state, route);
        co_await plan_once(selection, plan, fallback);
    }
    json request = NodeRequest::route_start_forward(route_id, !route.volatile_, selection).to_json_value();
    if (fallback && request.is_object()) request["fallback_reason"] = *fallback;
    NodeRequest start;
    try {
        start = NodeRequest::from_value(request);
    } catch (...) {
        common::rethrow_with_context("failed to build local route request");
    }
    const auto started = co_await daemon::start_route(state, std::move(start));
    co_return attach_route_plan(started, std::move(plan));
}

asio::awaitable<AcceptedRouteIntent> reverse_link_path(StatePtr state, RouteArgs route,
                                                       const config::ConfigFile& config, std::string reason) {
    const auto selection = route::select_reverse_link_transport(route, config);
    const auto route_id = reverse_link_route_id(route);
    auto plan = route::build_reverse_link_route_response(route.volatile_, route_id, selection, reason);
    NodeRequest start;
    try {
        start = NodeRequest::from_value(reverse_link_route_start_request(route_id, selection, !route.volatile_));
    } catch (...) {
        common::rethrow_with_context("failed to build reverse-link route request");
    }
    const auto started = co_await daemon::start_route(state, std::move(start));
    co_return attach_route_plan(started, std::move(plan));
}

deploy::InstallRemoteArgs remote_host_options(const route::RemoteHostPart& r) {
    deploy::InstallRemoteArgs t;
    static_cast<config::RemoteTargetArgs&>(t) = r;
    t.persist = deploy::PersistMode::auto_;
    return t;
}

// The remote node's answer to its route_start: refused unless `ok` is true.
void check_remote_route_answer(const std::string& text) {
    json answer;
    try {
        answer = json::parse(text);
    } catch (const json::exception&) {
        throw common::Error(fmt::format("remote route start failed: {}", text));
    }
    if (answer.is_object() && answer.value("ok", false) == true) return;
    const json error = member_or_null(answer, "error");
    if (!error.is_string())
        throw common::Error(fmt::format("remote route start failed: {}", common::redact_json_value(answer).dump()));
    const auto reason = error.get<std::string>();
    auto message = fmt::format("remote route start failed: {}", reason);
    // Its route conflict is known here, by the node's own words, and by its class from here on.
    if (reason.find(daemon::route_spec_differs_text) != std::string::npos)
        throw common::ClassifiedError(common::FailureClass::remote_route_spec_differs, std::move(message));
    throw common::Error(std::move(message));
}

// Remote-uses-local over a direct link: the remote node runs a forward route whose peer
// is this daemon's transport, authenticated with this daemon's token.
asio::awaitable<AcceptedRouteIntent> direct_path(StatePtr state, RouteArgs route, config::SocketAddr peer) {
    co_await ensure_route_intent_peer(state, route);
    std::string token;
    co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) {
        token = ensure_live_daemon_token(*state, file);
        record_daemon_token(*state, file.daemon);
    });
    const auto config = co_await config_copy(state);
    auto command = route::select_remote_direct_transport(route, config, peer, token);
    const auto route_id = command.local_egress.route_id.empty() ? std::string("remote-via-local")
                                                                : command.local_egress.route_id;
    auto plan = route::build_remote_direct_route_response(route, route_id, command.local_egress, peer);

    // From the remote node's side, this daemon is the peer.
    records::ProxyArgs egress = command.local_egress;
    egress.remote_tcp = peer;
    const auto request = NodeRequest::route_start_forward(route_id, !route.volatile_, egress).to_json_value();
    const auto answer = co_await deploy::remote_node_send(config, remote_host_options(command.remote), request);
    check_remote_route_answer(answer);

    const json listener = [&] {
        const json* l = pointer_or_null(plan, "/listener/listen");
        return l ? *l : json(nullptr);
    }();
    const json route_id_value = member_or_null(plan, "route_id");
    const std::optional<std::string> id =
        route_id_value.is_string() ? std::optional(route_id_value.get<std::string>()) : std::nullopt;
    const auto remote_url = egress_upstream_proxy(plan, listener);
    json reply = {
        {"ok", true},
        {"message", "remote route intent accepted"},
        {"route_id", route_id_value},
        {"owner", "remote"},
        {"mode", "direct"},
        {"connect_mode", "direct"},
        {"selected_transport", member_or_null(plan, "selected_transport")},
        {"listen", listener},
        {"remote_listen", listener},
        {"remote_url", common::or_null(remote_url)},
        {"fallback_reason", member_or_null(plan, "fallback_reason")},
        {"cleanup_command",
         id ? json(fmt::format("kestovarn down --target {} --route-id {}", route.target, *id)) : json(nullptr)},
        {"job_id", id ? json("route:" + *id) : json(nullptr)},
        {"readiness", route_intent_accepted_reply(id, "remote route intent accepted")},
        {"health", accepted_health("remote-owned route accepted; query the remote node for live health")},
        {"plan", std::move(plan)},
        {"api_version", daemon::control_api_version},
    };
    co_return AcceptedRouteIntent{std::move(reply), remote_url};
}

}  // namespace

asio::awaitable<bool> find_usable_peer_record(const StatePtr& state, const std::string& alias) {
    auto guard = co_await state->config_lock.lock_shared();
    const auto it = state->config.peers.find(alias);
    if (it == state->config.peers.end()) co_return false;
    const auto& r = it->second;
    co_return r.remote_path && r.control_endpoint && (r.transport || r.tls_transport || r.quic_transport);
}

asio::awaitable<void> ensure_route_intent_peer(StatePtr state, RouteArgs route) {
    const auto lock = peer_ensure_lock(route.target);
    auto held = co_await lock->lock();
    if (co_await find_usable_peer_record(state, route.target)) co_return;
    auto target = route_peer_request(route, co_await config_copy(state));
    co_await complete_remote_peer_target(state, target, route.target);
    log()->info("trying to adopt existing peer node through SSH descriptor target={}", route.target);
    std::optional<deploy::RemoteDescriptorFetch> fetched;
    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    const auto config = co_await config_copy(state);
    std::optional<deploy::RecordedTokens> tokens = deploy::recorded_tokens(config);
    try {
        fetched = co_await deploy::fetch_remote_descriptor(target, std::move(tokens));
    } catch (const std::exception& e) {
        // A node of this user that answers but whose token this daemon never recorded is not
        // reinstalled behind the back of whoever holds it: the intent fails with the repair.
        if (common::has_failure(e, common::FailureClass::peer_token_unknown)) throw;
        log()->info("peer descriptor refresh failed; falling back to SSH bootstrap target={} error=\"{}\"",
                    route.target, common::error_line(std::current_exception()));
    }
    if (fetched) {
        co_await daemon::update_daemon_config(
            state, [&](config::ConfigFile& file) { deploy::adopt_into(file, route.target, *fetched); });
        co_return;
    }
    log()->info("bootstrapping peer node through SSH target={}", route.target);
    const auto installed = co_await deploy::install_remote_node(target);
    co_await daemon::update_daemon_config(
        state, [&](config::ConfigFile& file) { deploy::adopt_into(file, route.target, installed); });
}

std::string reverse_link_route_id(const RouteArgs& route) {
    return route::route_id_for(route, "remote-via-local-reverse-link");
}

json reverse_link_route_start_request(const std::string& route_id, const route::ReverseLinkPlan& plan,
                                      std::optional<bool> persist) {
    records::ReverseTaskArgs reverse = plan;
    auto request = NodeRequest::route_start_reverse(route_id, persist.value_or(true), std::move(reverse),
                                                    std::string("reverse-link"));
    request.persist = persist;
    return request.to_json_value();
}

json route_intent_accepted_reply(const std::optional<std::string>& route_id, std::string_view message) {
    return {{"status", "accepted"},
            {"phase", "starting"},
            {"retry_count", 0},
            {"blocker", nullptr},
            {"next_action", "poll_routes"},
            {"managed_by", "current-daemon"},
            {"job_id", route_id ? json("route:" + *route_id) : json(nullptr)},
            {"route_id", common::or_null(route_id)},
            {"message", message}};
}

std::optional<std::string> egress_upstream_proxy(const json& plan, const json& listen) {
    const json* upstream = pointer_or_null(plan, "/egress/upstream_proxy");
    if (!upstream || !upstream->is_string() || !listen.is_string()) return std::nullopt;
    const std::string& url = upstream->get_ref<const std::string&>();
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(url).substr(scheme_end + 3);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    const auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    const auto at = authority.rfind('@');
    std::string out = url.substr(0, scheme_end + 3);
    if (at != std::string_view::npos) out.append(authority.substr(0, at + 1));
    out += listen.get<std::string>();
    out.append(path);
    return out;
}

AcceptedRouteIntent attach_route_plan(const daemon::StartedRoute& started, json plan) {
    return local_route_reply(daemon::route_start_reply(started), std::move(plan));
}

asio::awaitable<AcceptedRouteIntent> start_route_intent(StatePtr state, RouteArgs route) {
    if (route.direction == records::RouteDirection::LocalUsesRemote) co_return co_await local_path(state, route);
    const auto config = co_await config_copy(state);
    auto decision = route::fallback_to_reverse_link(route, config);
    if (const auto* error = std::get_if<route::ConnectError>(&decision)) throw common::Error(error->reason);
    if (auto* reverse = std::get_if<route::ConnectReverseLink>(&decision))
        co_return co_await reverse_link_path(state, route, config, reverse->reason);
    co_return co_await direct_path(state, route, std::get<route::ConnectDirect>(decision).peer);
}

asio::awaitable<std::string> handle_route_intent(StatePtr state, NodeRequest request) {
    if (!request.route) throw common::Error("route_intent requires route args");
    auto accepted = co_await start_route_intent(std::move(state), std::move(*request.route));
    co_return daemon::with_api_version(std::move(accepted.reply));
}

}  // namespace kestovarn::peers
