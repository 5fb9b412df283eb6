// The one shared state of a running node daemon (`NodeDaemonState`), the daemon's option
// record, and `load_daemon_state`, which merges the options over `[daemon]` of config.toml
// and assembles the state once at start. Lock order: the profile-instance table before the
// route registry; every other lock is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/quic_options.hpp"
#include "config/document.hpp"
#include "control/client.hpp"
#include "daemon/daemon_args.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/job_store.hpp"
#include "daemon/peer_store.hpp"
#include "daemon/session_store.hpp"
#include "daemon/task.hpp"
#include "remote/serve_loop.hpp"

namespace kestovarn::daemon {

using Path = std::filesystem::path;
using control::ControlEndpoint;

struct NodeDaemonState;
struct RouteRegistry;
using StatePtr = std::shared_ptr<NodeDaemonState>;

// One control command's handler: the response document, or an error answered
// `request_failed` with its outermost message.
struct NodeRequest;
using CommandHandler = boost::asio::awaitable<std::string> (*)(StatePtr state, NodeRequest request);
struct HandlerRow {
    std::string_view command;  // canonical name
    CommandHandler run;
};
// Handlers by canonical name, gathered from the areas that own them.
using HandlerTable = std::map<std::string, CommandHandler, std::less<>>;
// Run by shutdown with the profile-instance table held, for areas that own daemon tasks
// of their own (the route registry): each aborts its tasks without waiting for them.
using ShutdownHook = boost::asio::awaitable<void> (*)(StatePtr state);

struct NodeDaemonState {
    // Fixed after loading.
    std::string name;
    std::vector<std::string> report_to;
    std::uint64_t report_interval_secs = 1;  // s, at least 1
    Path routes_path;
    bool route_autostart = true;
    ControlEndpoint control_endpoint;
    std::optional<config::SocketAddr> transport_listen, tls_transport_listen, quic_transport_listen;
    std::optional<Path> tls_cert, tls_key, tls_client_ca;
    common::QuicTransportOptions quic_options;  // checked and capped
    // Set when that peer listener's task ended with an error: it is not announced.
    std::atomic<bool> transport_failed{false}, tls_transport_failed{false}, quic_transport_failed{false};
    // Set once that peer listener's socket is bound; with the flags above, each change is
    // told to `listeners_notify`.
    std::atomic<bool> transport_listening{false}, tls_transport_listening{false}, quic_transport_listening{false};
    common::Notify listeners_notify;
    // Why, by the task's name ("transport", "tls_transport", "quic_transport").
    mutable std::mutex listener_errors_lock;
    std::map<std::string, std::string> listener_errors;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    // The token control requests and plain TCP peers must carry; read per request.
    mutable std::shared_mutex control_token_lock;
    std::optional<std::string> control_token;

    common::AsyncRwLock config_lock;
    config::ConfigFile config;
    std::exception_ptr config_load_error;  // set: config.toml is never written

    // The stores of the data directory, each behind its own lock.
    std::optional<JobStore> jobs;
    std::optional<DaemonStateStoreFile> daemon_store;
    std::optional<SessionStoreFile> sessions;
    std::optional<PeerStoreFile> peers;

    std::shared_ptr<remote::TransportCounters> transports = std::make_shared<remote::TransportCounters>();

    common::AsyncMutex peer_reports_lock;
    std::map<std::string, nlohmann::json> peer_reports;

    common::AsyncMutex profile_tasks_lock;
    std::map<std::string, TaskHandle> profile_tasks;

    common::Notify shutdown_notify;
    std::atomic<bool> shutting_down{false};
    // Set once the answer to the shutdown request has been written.
    common::Notify shutdown_reply_notify;
    std::atomic<bool> shutdown_reply_written{false};

    // The route registry and the stored routes it keeps (daemon/routes.hpp).
    std::shared_ptr<RouteRegistry> routes;

    std::shared_ptr<const HandlerTable> handlers;
    std::vector<ShutdownHook> shutdown_hooks;
    boost::asio::any_io_executor executor;         // where daemon tasks are spawned
    boost::asio::thread_pool* blocking = nullptr;  // file and program work

    std::optional<std::string> token() const {
        std::shared_lock lock(control_token_lock);
        return control_token;
    }
};

// Merges the options over `[daemon]`, checks and caps the QUIC options, reads the stores
// of the data directory (their saves go to `blocking`), and builds the state. Synchronous.
StatePtr load_daemon_state(NodeDaemonArgs args, ControlEndpoint endpoint, config::ConfigFile config,
                           boost::asio::any_io_executor blocking);

// How long a daemon writer of config.toml waits for another process's hold of its file lock.
constexpr auto config_file_lock_wait = std::chrono::seconds(5);

// Applies `change` to config.toml as it is now (config::update_config) and refreshes the
// daemon's copy from the document written, with what the daemon runs on filled in as at
// start. The file lock comes first, taken on the blocking pool and waited for at most
// config_file_lock_wait ("config.toml is locked by another process", nothing changed), and
// only then `config_lock`, exclusively, so that readers of the configuration keep being
// answered while another process holds the file. `change` runs with both held; the caller
// holds neither. After a failed load at start nothing is written: the refusal carries the
// load error as its cause. Returns the document written.
boost::asio::awaitable<config::ConfigFile> update_daemon_config(StatePtr state,
                                                                std::function<void(config::ConfigFile&)> change);

// Completes once shutdown has been requested (at once when it already was).
boost::asio::awaitable<void> wait_for_daemon_shutdown(StatePtr state);

// "tcp://" and the address, or "unix://" and the path.
std::string control_display(const NodeDaemonState& state);

// The listen addresses of the peer listeners that run (bound, not failed since); none for
// one that is not configured, not bound yet or failed.
struct RunningListeners {
    std::optional<config::SocketAddr> transport, tls_transport, quic_transport;
};
RunningListeners running_listeners(const NodeDaemonState& state);

}  // namespace kestovarn::daemon
