#include "daemon/routes.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "config/endpoint.hpp"
#include "native/forward.hpp"
#include "proxy/controller.hpp"
#include "proxy/entry.hpp"
#include "reverse/reverse_mode.hpp"
#include "route/description.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using config::TransportMode;

constexpr auto max_restart_delay = 30s;

const auto& log() { return common::logger_once<"kestovarn::node_daemon::routes">(); }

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
            throw common::ClassifiedError(
                common::FailureClass::listener_owned,
                fmt::format("route {} already owns {} listener {}", id, request.direction, request.listen.to_string()));
    }
    if (request.direction != "forward") return;
    try {
        asio::io_context probe;
        // Bound, not listening: a client never reaches the probe.
        transport::open_acceptor(probe.get_executor(), config::tcp_endpoint_of(request.listen), false);
    } catch (...) {
        common::rethrow_with_class(common::FailureClass::bind_failed,
                                   fmt::format("listen address {} is already in use or unavailable",
                                               request.listen.to_string()));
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
        else co_await asio::co_spawn(state->executor, native::run_forward_proxy(args, plane.native), asio::use_awaitable);
        co_return;
    }
    config::ConfigFile config;
    {
        auto guard = co_await state->config_lock.lock_shared();
        config = state->config;
    }
    co_await reverse::run_reverse_mode(std::move(config), std::get<1>(spec), plane.reverse_listener);
}

PreparedPlane prepare_plane(const route::RouteSpec& spec) {
    PreparedPlane plane;
    if (!route::is_forward(spec)) {
        plane.reverse_listener = std::make_shared<reverse::ReverseListenerWatch>();
        return plane;
    }
    const auto& args = std::get<0>(spec);
    switch (args.remote_transport) {
        // Releasing a shared ssh-native route handle after its listener has ended crashes
        // in the SSH session teardown, so these runs make their own.
        case TransportMode::SshNative:
        case TransportMode::QuicNative: plane.native = std::make_shared<native::NativePlaneView>(args.remote_transport); break;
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
                s.last_error_class = common::failure_of(error);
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
            throw common::ClassifiedError(common::FailureClass::route_spec_differs,
                                          fmt::format("route {} {}", id, route_spec_differs_text));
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

asio::awaitable<void> stop_all_routes(StatePtr state) {
    auto& registry = route_registry(*state);
    auto guard = co_await registry.lock.lock();
    for (auto& [id, r] : registry.routes) {
        r.task.abort();
        r.plane.request_shutdown();
    }
    registry.routes.clear();
}

}  // namespace kestovarn::daemon
