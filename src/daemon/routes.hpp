// Daemon-owned routes: the route registry with one supervisor task per route (restarted
// with backoff, never given up), the route store `routes.json` (saved from the registry
// and the stored routes it could not run, restored at start), the route commands of the
// control dispatch, and the route objects of the node status. One file each: routes.cpp,
// route_store.cpp, route_commands.cpp, route_status.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/error.hpp"
#include "daemon/state.hpp"
#include "daemon/task.hpp"
#include "native/plane_view.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/pool.hpp"
#include "reverse/reverse_mode.hpp"
#include "route/store.hpp"

namespace kestovarn::daemon {

struct RouteRuntimeStatus {
    std::string state = "starting";
    std::optional<std::string> last_error;
    std::optional<common::FailureClass> last_error_class;  // the class of last_error
    std::string message = "route task created";
    std::uint64_t starts = 0;
    std::uint64_t restarts = 0;
    std::uint64_t created_at_unix = 0;
    std::uint64_t updated_at_unix = 0;
};

struct SharedRouteStatus {
    common::AsyncMutex lock;
    RouteRuntimeStatus status;
};

// The data plane's shared state, prepared at registration and shared by every run of the
// route, so its counters survive a restart: the framed bridge's controller state with its
// transports; none for reverse, ssh-native and quic-native routes (each run makes its own
// and shows it in the native view, from which the status reads it). A reverse route keeps
// what its far side's listener did.
struct PreparedPlane {
    std::shared_ptr<proxy::ControllerState> controller;
    std::shared_ptr<const proxy::BridgeTransports> transports;
    std::shared_ptr<native::NativePlaneView> native;
    std::shared_ptr<reverse::ReverseListenerWatch> reverse_listener;

    // A fresh start for the next run: a shutdown belongs to the run that received it.
    void rearm() const;
    // Tells the plane's own tasks (slots, control listener, pools) to end.
    void request_shutdown() const;
};

struct RegisteredRoute {
    std::string id;
    route::RouteSpec spec;
    std::string direction;  // "forward" or "reverse"
    config::SocketAddr listen;
    std::string peer;
    std::string detail;
    std::string execution_backend;
    bool persist = true;
    std::uint64_t created_at_unix = 0;
    std::optional<std::string> fallback_reason;
    std::shared_ptr<SharedRouteStatus> status;
    PreparedPlane plane;
    TaskHandle task;
};

// The registry and what the route store keeps beside it.
struct RouteRegistry {
    common::AsyncMutex lock;
    std::map<std::string, RegisteredRoute> routes;
    // Stored routes that are not running (autostart off, restore failed, re-registration
    // failed): written with every save so that no save drops them.
    std::vector<route::StoredRoute> kept;
    // Set when a damaged routes.json could not be set aside: saves refuse to replace it.
    std::optional<std::string> blocked_store;
};

RouteRegistry& route_registry(NodeDaemonState& state);

struct RegisterResult {
    bool reused = false;
    bool persist = false;           // the entry's flag after the call
    bool persist_switched = false;  // switched on by this call
    RegisteredRoute* entry = nullptr;  // valid only under the registry lock
};

// The tail of the refusal of a route id that runs with another spec, "route {id} ...". A
// remote node's answer carries this text alone, no class.
inline constexpr std::string_view route_spec_differs_text = "is already running with a different spec";

// Registers a route and starts its supervisor, or reuses the same route under its id.
// Throws "route {} is already running with a different spec", the listener conflicts.
boost::asio::awaitable<void> register_route(StatePtr state, std::string id, route::RouteSpec spec, bool persist,
                                            std::uint64_t created_at_unix, std::optional<std::string> fallback_reason,
                                            RegisterResult* result = nullptr);

// The id, spec and times of a registry entry as a stored route.
route::StoredRoute stored_of(const RegisteredRoute& r);
// Keeps a stored route that does not run beside the registry, replacing one of the same id.
void keep_stored(RouteRegistry& registry, route::StoredRoute stored);

// Rewrites routes.json from the persistent registry entries and the kept routes.
boost::asio::awaitable<void> save_route_store(StatePtr state);

// Start-up: reads routes.json and registers every stored route (never fails). With
// autostart off the stored routes are only kept.
boost::asio::awaitable<void> restore_persistent_routes(StatePtr state);

// The registry entry's fields that a route_start reply shows.
struct RouteListing {
    std::string direction;
    std::string detail;
    std::string listen;
    std::string peer;
    std::optional<std::string> fallback_reason;
};

// What `start_route` did.
struct StartedRoute {
    std::string id;
    std::optional<RouteListing> listing;  // none when the entry ended before it was read
    bool reused = false;
    bool persist = false;
    std::string message;  // "route {} started" or "route {} already running; reusing existing task"
};

// What `stop_route` did.
struct StoppedRoute {
    std::string message;  // "route {} stopped"
    bool removed_persistent = false;
    bool stop_confirmed = true;
};

// `route_start`: registers the request's forward or reverse route (reused when the same
// spec already runs under its id) and saves routes.json when that changed. Throws the
// registration's errors (classed route_spec_differs, listener_owned, bind_failed).
boost::asio::awaitable<StartedRoute> start_route(StatePtr state, NodeRequest request);
// `route_stop` of `id`: out of the registry and routes.json, its task aborted and waited
// for at most 2 s. Throws "route {} is not running" (classed route_not_running).
boost::asio::awaitable<StoppedRoute> stop_route(StatePtr state, std::string id);
// The reply documents of the two, with the api version.
nlohmann::json route_start_reply(const StartedRoute& started);
nlohmann::json route_stop_reply(const StoppedRoute& stopped);

// Handler rows of route_start, route_stop, route_restart, route_list and route_plan.
std::span<const HandlerRow> route_command_rows();
// Aborts every route supervisor (daemon shutdown); routes.json is left as it is.
boost::asio::awaitable<void> stop_all_routes(StatePtr state);
// The `routes` array of the node status.
boost::asio::awaitable<nlohmann::json> collect_route_statuses(StatePtr state);
// The class of route `id`'s last error; none when it has none or no route has that id.
boost::asio::awaitable<std::optional<common::FailureClass>> route_failure_class(StatePtr state, std::string id);
// What the far side's listener of reverse route `id` did: ready once its announcement came
// through the route's current link, else the last failure with its class.
struct ReverseListenerState {
    bool ready = false;
    std::optional<std::string> failure;  // the failure's own message
    std::optional<common::FailureClass> failure_class;
};
// None when no reverse route has that id.
boost::asio::awaitable<std::optional<ReverseListenerState>> reverse_listener_of(StatePtr state, std::string id);
// The route `id` as the node status shows it, read from the registry alone (the whole
// status reads every store and probes the dependencies); none when no route has that id.
boost::asio::awaitable<std::optional<nlohmann::json>> route_status_of(StatePtr state, std::string id);

}  // namespace kestovarn::daemon
