#include "config/endpoint.hpp"
#include "daemon/routes.hpp"

#include <algorithm>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/helpers.hpp"
#include "common/log.hpp"
#include "config/resolve.hpp"
#include "daemon/file_store.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"
#include "native/forward.hpp"
#include "proxy/controller.hpp"
#include "proxy/status.hpp"
#include "proxy/entry.hpp"
#include "reverse/reverse_mode.hpp"
#include "route/description.hpp"
#include "route/labels.hpp"
#include "route/peer_check.hpp"
#include "route/plan.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using config::TransportMode;

constexpr auto max_restart_delay = 30s;
constexpr auto stop_confirm_wait = 2s;

const auto& log() {
    static const auto logger = common::logger("kestovarn::node_daemon::routes");
    return logger;
}
const auto& store_log() {
    static const auto logger = common::logger("kestovarn::node_daemon::routes::store");
    return logger;
}

std::string_view execution_backend_of(const route::RouteSpec& spec) {
    if (!route::is_forward(spec)) return "ssh_reverse_link";
    switch (std::get<0>(spec).remote_transport) {
        case TransportMode::Auto: return "auto";
        case TransportMode::SshNative: return "ssh_native";
        case TransportMode::QuicNative: return "quic_native";
        case TransportMode::Quic: return "quic";
        case TransportMode::TlsTcp: return "tls_tcp";
        case TransportMode::DirectTcp: return "plain_tcp";
        case TransportMode::Exec: return "ssh_exec";
        case TransportMode::Tcp: return "ssh_tcp";
    }
    return "auto";
}

RegisteredRoute describe_entry(std::string id, route::RouteSpec spec) {
    RegisteredRoute r;
    r.id = std::move(id);
    r.direction = std::string(route::route_spec_direction(spec));
    if (route::is_forward(spec)) {
        const auto& p = std::get<0>(spec);
        r.listen = p.listen;
        r.peer = p.target;
        r.detail = fmt::format("{} -> {}", p.listen.to_string(), p.target);
    } else {
        const auto& v = std::get<1>(spec);
        r.listen = v.remote_listen;
        r.peer = v.target;
        r.detail = fmt::format("{} <- {}", v.remote_listen.to_string(), v.target);
    }
    r.execution_backend = std::string(execution_backend_of(spec));
    r.spec = std::move(spec);
    return r;
}

// The spec as compared for "same route": a reverse route's identity files do not count.
json identity_value(const RegisteredRoute& r) {
    auto value = route::route_spec_value(r.spec);
    if (r.direction == "reverse") value["reverse"].erase("identity");
    return json{{"direction", r.direction}, {"listen", r.listen.to_string()}, {"peer", r.peer}, {"spec", value}};
}

void purge_finished(RouteRegistry& registry) {
    std::erase_if(registry.routes, [](const auto& item) { return item.second.task.finished(); });
}

void check_route_listener_conflicts(const RouteRegistry& registry, const RegisteredRoute& request) {
    for (const auto& [id, r] : registry.routes) {
        if (r.direction != request.direction || !(r.listen == request.listen)) continue;
        if (request.direction == "forward" || r.peer == request.peer)
            throw common::Error(
                fmt::format("route {} already owns {} listener {}", id, request.direction, request.listen.to_string()));
    }
    if (request.direction != "forward") return;
    try {
        asio::io_context probe;
        asio::ip::tcp::acceptor acceptor(probe);
        auto endpoint = config::tcp_endpoint_of(request.listen);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
    } catch (...) {
        common::rethrow_with_context(
            fmt::format("listen address {} is already in use or unavailable", request.listen.to_string()));
    }
}

void log_route(std::string_view what, const RegisteredRoute& r) {
    log()->info("{} route={} route_id={} peer={} direction={} listen={} persist={} execution_backend={} "
                "fallback_used={}",
                what, r.id, r.id, r.peer, r.direction, r.listen.to_string(), r.persist, r.execution_backend,
                r.fallback_reason.has_value());
}

// One run of the route's data plane.
asio::awaitable<void> run_route_once(StatePtr state, const route::RouteSpec& spec, const PreparedPlane& plane) {
    if (route::is_forward(spec)) {
        const auto& args = std::get<0>(spec);
        plane.rearm();
        if (plane.controller) co_await proxy::run_bridge_proxy_listener(plane.controller, plane.transports);
        // On the daemon's executor rather than the route task's strand: the SSH sessions of an
        // ssh-native run build their own strands from it, and cancellation handlers they leave
        // behind must not refer to the route task's strand once its task is released.
        else co_await asio::co_spawn(state->executor, native::run_forward_proxy(args), asio::use_awaitable);
        co_return;
    }
    config::ConfigFile config;
    {
        auto guard = co_await state->config_lock.lock_shared();
        config = state->config;
    }
    co_await reverse::run_reverse_mode(std::move(config), std::get<1>(spec));
}

PreparedPlane prepare_plane(const route::RouteSpec& spec) {
    PreparedPlane plane;
    if (!route::is_forward(spec)) return plane;
    const auto& args = std::get<0>(spec);
    switch (args.remote_transport) {
        // Releasing a shared ssh-native route handle after its listener has ended crashes
        // in the SSH session teardown, so these runs make their own.
        case TransportMode::SshNative:
        case TransportMode::QuicNative: break;
        default:
            plane.controller = proxy::new_controller_state(proxy::proxy_settings_from(args));
            plane.transports = std::make_shared<const proxy::BridgeTransports>(native::route_transports(args));
    }
    return plane;
}

// Runs the route, records each outcome, waits 1, 2, 4 ... 30 s, runs it again; ends only
// when aborted.
asio::awaitable<void> route_supervisor_task(StatePtr state, std::string id, std::string direction,
                                            route::RouteSpec spec, PreparedPlane plane,
                                            std::shared_ptr<SharedRouteStatus> status) {
    auto delay = std::chrono::seconds(1);
    for (;;) {
        {
            auto guard = co_await status->lock.lock();
            status->status.state = "running";
            status->status.message = "route task starting";
            ++status->status.starts;
            status->status.updated_at_unix = common::unix_now_secs();
        }
        std::exception_ptr error;
        try {
            co_await run_route_once(state, spec, plane);
        } catch (...) {
            error = std::current_exception();
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none || state->shutting_down.load()) {
            if (error) std::rethrow_exception(error);
            co_return;
        }
        {
            auto guard = co_await status->lock.lock();
            auto& s = status->status;
            s.updated_at_unix = common::unix_now_secs();
            if (error) {
                auto chain = common::error_chain(error);
                s.state = "error";
                s.last_error = chain.empty() ? std::string("unknown error") : chain.front();
                s.message = "route task failed";
                log()->error("route task failed; restarting route={} direction={} error={}", id, direction,
                             common::error_line(error));
            } else {
                s.state = "exited";
                s.message = "route task exited cleanly";
                log()->warn("route task exited cleanly; restarting route={} direction={}", id, direction);
            }
            ++s.restarts;
            s.state = "restarting";
            s.message = fmt::format("route task restarting in {}s", delay.count());
            s.updated_at_unix = common::unix_now_secs();
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        delay = std::min<std::chrono::seconds>(delay * 2, max_restart_delay);
    }
}

json reply_fields(const RegisteredRoute& r) {
    return json{{"direction", r.direction},
                {"detail", r.detail},
                {"listen", r.listen.to_string()},
                {"peer", r.peer},
                {"owner", "local"},
                {"fallback_reason", r.fallback_reason ? json(*r.fallback_reason) : json(nullptr)}};
}

// Aborts `task` and waits for its end, at most `limit` (none: no limit).
asio::awaitable<bool> abort_and_wait(TaskHandle task, std::optional<std::chrono::milliseconds> limit) {
    task.abort();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
    while (!task.finished() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return task.finished();
}

// The id, spec and times of a stored route as a kept copy.
route::StoredRoute stored_of(const RegisteredRoute& r) {
    return {r.id, r.created_at_unix, r.fallback_reason, r.spec};
}

void keep_stored(RouteRegistry& registry, route::StoredRoute stored) {
    std::erase_if(registry.kept, [&](const auto& k) { return k.id == stored.id; });
    registry.kept.push_back(std::move(stored));
}

// Moves a damaged routes.json aside ("routes.json.corrupt-{unix secs}"); when that fails,
// saves refuse to replace it.
void set_aside(RouteRegistry& registry, const std::filesystem::path& path) {
    try {
        quarantine_corrupt_store(path);
        return;
    } catch (const std::exception& e) {
        registry.blocked_store = path.string();
        store_log()->error("route saves are refused until the persistent route store is repaired or removed "
                           "path={} error={}",
                           path.string(), common::error_line(e));
    }
}

// Takes back a route_start whose save failed: a new route is removed and stopped, a
// reused one whose persist flag was switched on gets it cleared again. `registered` is the
// entry's status; an entry registered under the id since then is left alone.
asio::awaitable<void> undo_route_start(StatePtr state, std::string id, bool persist_switched,
                                       std::shared_ptr<SharedRouteStatus> registered) {
    auto& registry = route_registry(*state);
    std::optional<RegisteredRoute> removed;
    {
        auto guard = co_await registry.lock.lock();
        auto it = registry.routes.find(id);
        if (it == registry.routes.end() || it->second.status != registered) co_return;
        if (persist_switched) {
            it->second.persist = false;
            co_return;
        }
        removed = std::move(it->second);
        registry.routes.erase(it);
        removed->plane.request_shutdown();
    }
    co_await abort_and_wait(removed->task, stop_confirm_wait);
}

// ---- handlers --------------------------------------------------------------------------

}  // namespace

asio::awaitable<std::string> start_route(StatePtr state, NodeRequest request) {
    if (!request.id) throw common::Error("route_start requires id");
    if (!request.direction) throw common::Error("route_start requires direction");
    route::RouteSpec spec;
    if (*request.direction == "forward") {
        if (!request.proxy) throw common::Error("forward route requires proxy args");
        auto proxy = std::move(*request.proxy);
        {
            auto guard = co_await state->config_lock.lock_shared();
            config::apply_config_sections(state->config, proxy, std::nullopt);
        }
        spec = std::move(proxy);
    } else if (*request.direction == "reverse") {
        if (!request.reverse) throw common::Error("reverse route requires reverse args");
        spec = std::move(*request.reverse);
    } else {
        throw common::Error(fmt::format("unknown route direction {}", *request.direction));
    }
    const bool persist = request.persist.value_or(true);
    RegisterResult result;
    json reply;
    co_await register_route(state, *request.id, std::move(spec), persist, common::unix_now_secs(),
                            request.fallback_reason, &result);
    std::shared_ptr<SharedRouteStatus> registered;  // tells this registration from a later one
    {
        auto guard = co_await route_registry(*state).lock.lock();
        auto it = route_registry(*state).routes.find(*request.id);
        if (it != route_registry(*state).routes.end()) {
            reply = reply_fields(it->second);
            registered = it->second.status;
        }
    }
    if ((!result.reused && persist) || result.persist_switched) {
        std::exception_ptr failed;
        try {
            co_await save_route_store(state);
        } catch (...) {
            failed = std::current_exception();
        }
        // A route that routes.json does not hold would not come back after a restart: the
        // start is undone, so the answer and what runs agree.
        if (failed) {
            co_await undo_route_start(state, *request.id, result.persist_switched, registered);
            const auto* what = result.persist_switched ? "route {} was not made persistent: {}"
                                                       : "route {} was not started: {}";
            throw common::Error(fmt::format(fmt::runtime(what), *request.id, common::error_line(failed)));
        }
    }
    reply["ok"] = true;
    reply["id"] = *request.id;
    reply["reused_existing"] = result.reused;
    reply["persist"] = result.reused ? result.persist : persist;
    reply["message"] = result.reused ? fmt::format("route {} already running; reusing existing task", *request.id)
                                     : fmt::format("route {} started", *request.id);
    co_return with_api_version(std::move(reply));
}

namespace {

asio::awaitable<std::string> handle_route_stop(StatePtr state, NodeRequest request) {
    if (!request.id) throw common::Error("route_stop requires id");
    const auto& id = *request.id;
    auto& registry = route_registry(*state);
    // Out of the registry (so the save leaves it out) but running until the save is done.
    std::optional<RegisteredRoute> removed;
    std::optional<route::StoredRoute> unstored;  // a stored route that is not running
    {
        auto guard = co_await registry.lock.lock();
        auto it = registry.routes.find(id);
        if (it != registry.routes.end()) {
            removed = std::move(it->second);
            registry.routes.erase(it);
        } else if (auto k = std::find_if(registry.kept.begin(), registry.kept.end(),
                                         [&](const auto& kept) { return kept.id == id; });
                   k != registry.kept.end()) {
            unstored = std::move(*k);
            registry.kept.erase(k);
        }
    }
    if (!removed && !unstored) throw common::Error(fmt::format("route {} is not running", id));
    const bool persistent = unstored || removed->persist;
    if (persistent) {
        std::exception_ptr failed;
        try {
            co_await save_route_store(state);
        } catch (...) {
            failed = std::current_exception();
        }
        // routes.json still lists the route: it stays as it was, running or stored, so that
        // a retry can remove it.
        if (failed) {
            bool restored = true;
            {
                auto guard = co_await registry.lock.lock();
                if (unstored) keep_stored(registry, std::move(*unstored));
                else restored = registry.routes.try_emplace(id, std::move(*removed)).second;
            }
            if (!restored) {  // another route took the id meanwhile: this one ends
                removed->plane.request_shutdown();
                co_await abort_and_wait(removed->task, stop_confirm_wait);
                std::rethrow_exception(failed);
            }
            const auto* what = unstored ? "route {} is still stored: {}" : "route {} is still running: {}";
            throw common::Error(fmt::format(fmt::runtime(what), id, common::error_line(failed)));
        }
    }
    bool confirmed = true;
    if (removed) {
        removed->plane.request_shutdown();
        confirmed = co_await abort_and_wait(removed->task, stop_confirm_wait);
    }
    co_return with_api_version(json{{"ok", true},
                                    {"message", fmt::format("route {} stopped", id)},
                                    {"removed_persistent", persistent},
                                    {"stop_confirmed", confirmed}});
}

asio::awaitable<std::string> handle_route_restart(StatePtr state, NodeRequest request) {
    const auto& id = *request.id;  // checked by the dispatch
    auto& registry = route_registry(*state);
    std::optional<RegisteredRoute> removed;
    {
        auto guard = co_await registry.lock.lock();
        auto it = registry.routes.find(id);
        if (it == registry.routes.end()) throw common::Error(fmt::format("route {} is not running", id));
        removed = std::move(it->second);
        registry.routes.erase(it);
    }
    removed->plane.request_shutdown();
    co_await abort_and_wait(removed->task, std::nullopt);
    std::exception_ptr error;
    try {
        co_await register_route(state, id, removed->spec, removed->persist, removed->created_at_unix,
                                removed->fallback_reason);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A stored route whose re-registration failed stays in routes.json.
        if (removed->persist) {
            auto guard = co_await registry.lock.lock();
            keep_stored(registry, stored_of(*removed));
        }
        std::rethrow_exception(error);
    }
    if (removed->persist) co_await save_route_store(state);
    co_return with_api_version(
        json{{"ok", true}, {"message", fmt::format("route {} restarted", id)}, {"persist", removed->persist}});
}

asio::awaitable<std::string> handle_route_list(StatePtr state, NodeRequest) {
    auto status = co_await build_node_status(state);
    auto member = [&](const char* key) { return status.contains(key) ? status[key] : json(nullptr); };
    co_return with_api_version(json{{"ok", true},
                                    {"route_store", member("route_store")},
                                    {"route_autostart", member("route_autostart")},
                                    {"routes", member("routes")}});
}

asio::awaitable<std::string> handle_route_plan(StatePtr state, NodeRequest request) {
    config::ConfigFile config;
    {
        auto guard = co_await state->config_lock.lock_shared();
        config = state->config;
    }
    auto plan = co_await route::plan_route(*request.route, config);
    if (plan.is_object()) plan["peer_compatibility"] = route::route_peer_compatibility(request.route->target, config);
    co_return with_api_version(json{{"ok", true}, {"message", "route plan generated"}, {"plan", std::move(plan)}});
}

constexpr HandlerRow rows[] = {
    {"route_start", start_route}, {"route_stop", handle_route_stop}, {"route_restart", handle_route_restart},
    {"route_list", handle_route_list},   {"route_plan", handle_route_plan},
};

// ---- status ----------------------------------------------------------------------------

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
    in.connect_timeout_secs = a.connect_timeout_secs;
    in.reconnect_delay_secs = a.reconnect_delay_secs;
    in.reconnect_max_delay_secs = a.reconnect_max_delay_secs;
    in.no_reconnect = a.no_reconnect;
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

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

RouteRegistry& route_registry(NodeDaemonState& state) { return *state.routes; }

void PreparedPlane::rearm() const {
    if (!controller) return;
    auto& c = *controller;
    {
        std::scoped_lock lock(c.bridges_mutex, c.slots_mutex);
        for (auto& bridge : c.bridges) bridge.reset();
        for (std::size_t i = 0; i < c.slots.size(); ++i) c.slots[i] = proxy::make_slot(i);
    }
    c.shutdown_requested.store(false, std::memory_order_release);
}

void PreparedPlane::request_shutdown() const {
    if (controller) proxy::request_shutdown(*controller);
}

asio::awaitable<void> register_route(StatePtr state, std::string id, route::RouteSpec spec, bool persist,
                                     std::uint64_t created_at_unix, std::optional<std::string> fallback_reason,
                                     RegisterResult* result) {
    auto& registry = route_registry(*state);
    auto entry = describe_entry(id, std::move(spec));
    entry.persist = persist;
    entry.created_at_unix = created_at_unix;
    entry.fallback_reason = std::move(fallback_reason);
    RegisterResult local;
    auto& out = result ? *result : local;
    // Same id: the same route is reused, another one refused. Returns true when reused.
    auto reuse = [&](RegisteredRoute& existing, std::string_view what) {
        if (identity_value(existing) != identity_value(entry))
            throw common::Error(fmt::format("route {} is already running with a different spec", id));
        out.reused = true;
        if (persist && !existing.persist) {
            existing.persist = true;
            out.persist_switched = true;
        }
        out.persist = existing.persist;
        log_route(what, existing);
    };
    {
        auto guard = co_await registry.lock.lock();
        purge_finished(registry);
        if (auto it = registry.routes.find(id); it != registry.routes.end()) {
            reuse(it->second, "route already registered; reusing existing task");
            co_return;
        }
        check_route_listener_conflicts(registry, entry);
    }
    entry.status = std::make_shared<SharedRouteStatus>();
    entry.plane = prepare_plane(entry.spec);
    entry.status->status.created_at_unix = entry.status->status.updated_at_unix = common::unix_now_secs();

    auto guard = co_await registry.lock.lock();
    purge_finished(registry);
    if (auto it = registry.routes.find(id); it != registry.routes.end()) {
        reuse(it->second, "route already registered during start race; reusing existing task");
        co_return;
    }
    check_route_listener_conflicts(registry, entry);
    entry.task = TaskHandle::spawn(
        state->executor, route_supervisor_task(state, id, entry.direction, entry.spec, entry.plane, entry.status),
        [id](std::exception_ptr e) { log()->error("route supervisor ended route={} error={}", id, common::error_line(e)); });
    log_route("route registered", entry);
    out.persist = entry.persist;
    std::erase_if(registry.kept, [&](const auto& k) { return k.id == id; });
    registry.routes.insert_or_assign(id, std::move(entry));
}

asio::awaitable<void> save_route_store(StatePtr state) {
    auto& registry = route_registry(*state);
    route::RouteStore store;
    {
        auto guard = co_await registry.lock.lock();
        if (registry.blocked_store)
            throw common::Error(fmt::format(
                "refusing to replace persistent route store {}: it is damaged and could not be moved aside; repair "
                "or remove it",
                *registry.blocked_store));
        for (const auto& [id, r] : registry.routes)
            if (r.persist) store.routes.push_back(stored_of(r));
        for (const auto& k : registry.kept) store.routes.push_back(k);
    }
    const auto text = route::route_store_text(store);
    const auto path = state->routes_path;
    try {
        co_await common::run_blocking(state->blocking->get_executor(),
                                      [&] { common::write_file_atomic(path, text); });
    } catch (...) {
        common::rethrow_with_context(fmt::format("failed to write persistent route store {}", path.string()));
    }
}

asio::awaitable<void> restore_persistent_routes(StatePtr state) {
    const auto path = state->routes_path;
    auto& registry = route_registry(*state);
    std::optional<std::string> text;
    std::exception_ptr read_error;
    try {
        co_await common::run_blocking(state->blocking->get_executor(), [&] { text = read_store_text(path); });
    } catch (...) {
        read_error = std::current_exception();
    }
    if (!read_error && !text) {
        store_log()->info("no persistent route store found path={}", path.string());
        co_return;
    }
    route::RouteStore store;
    std::optional<std::string> failure;
    try {
        if (read_error) std::rethrow_exception(read_error);
        store = route::deserialize_route_store(*text);
    } catch (const std::exception& e) {
        failure = common::error_line(e);
    }
    if (failure) {
        store_log()->warn("{} path={} error={}",
                          read_error ? "failed to read persistent route store" : "failed to parse persistent route store",
                          path.string(), *failure);
        // Set aside so that the next save cannot replace what the user asked to keep.
        auto guard = co_await registry.lock.lock();
        set_aside(registry, path);
        co_return;
    }
    if (!state->route_autostart) {
        auto guard = co_await registry.lock.lock();
        for (auto& r : store.routes) keep_stored(registry, std::move(r));
        co_return;
    }
    for (auto& r : store.routes) {
        std::optional<std::string> failed;
        try {
            co_await register_route(state, r.id, r.spec, true, r.created_at_unix, r.fallback_reason);
        } catch (const std::exception& e) {
            failed = common::error_line(e);
        }
        if (!failed) {
            store_log()->info("restored persistent route route={}", r.id);
            continue;
        }
        store_log()->warn("failed to restore persistent route route={} error={}", r.id, *failed);
        auto guard = co_await registry.lock.lock();
        keep_stored(registry, std::move(r));
    }
}

std::span<const HandlerRow> route_command_rows() { return rows; }

asio::awaitable<void> stop_all_routes(StatePtr state) {
    auto& registry = route_registry(*state);
    auto guard = co_await registry.lock.lock();
    for (auto& [id, r] : registry.routes) {
        r.task.abort();
        r.plane.request_shutdown();
    }
    registry.routes.clear();
}

asio::awaitable<json> collect_route_statuses(StatePtr state) {
    auto& registry = route_registry(*state);
    json routes = json::array();
    auto guard = co_await registry.lock.lock();
    for (const auto& [id, r] : registry.routes) {
        RouteRuntimeStatus s;
        {
            auto g = co_await r.status->lock.lock();
            s = r.status->status;
        }
        const auto [phase, next] = phase_of(s.state);
        json link = nullptr;
        if (r.plane.controller) link = proxy::render_controller_status(*r.plane.controller);
        const auto job_id = "route:" + id;
        json runtime = route::is_forward(r.spec) ? route::build_transport_decision(decision_input(std::get<0>(r.spec)))
                                                 : reverse_decision(std::get<1>(r.spec));
        json stats{{"attempts", s.starts},        {"last_error", opt(s.last_error)}, {"last_event", s.message},
                   {"restart_count", s.restarts}, {"started_at_unix", s.created_at_unix}, {"state", s.state},
                   {"updated_at_unix", s.updated_at_unix}};
        json readiness{{"attempts", s.starts},      {"blocker", opt(s.last_error)}, {"job_id", job_id},
                       {"managed_by", "current-daemon"}, {"next_action", next},   {"peer", r.peer},
                       {"phase", phase},              {"retry_count", s.restarts}, {"route_id", id},
                       {"state", s.state},            {"updated_at", s.updated_at_unix}};
        routes.push_back(json{{"id", id},
                              {"direction", r.direction},
                              {"detail", r.detail},
                              {"listen", r.listen.to_string()},
                              {"peer", r.peer},
                              {"persist", r.persist},
                              {"created_at_unix", r.created_at_unix},
                              {"fallback_reason", opt(r.fallback_reason)},
                              {"task_finished", r.task.finished()},
                              {"runtime", std::move(runtime)},
                              {"state", s.state},
                              {"last_error", opt(s.last_error)},
                              {"started_at", s.created_at_unix},
                              {"updated_at", s.updated_at_unix},
                              {"readiness", std::move(readiness)},
                              {"managed_by", "current-daemon"},
                              {"job_id", job_id},
                              {"stats", std::move(stats)},
                              {"link", link}});
    }
    co_return routes;
}

}  // namespace kestovarn::daemon
