// The node daemon: start-up (state, control listener, peer listeners, report loop), the
// wait for shutdown and the stop; the peer-transport listeners it hosts and the status
// report loop it runs.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/document.hpp"
#include "daemon/state.hpp"
#include "transport/quic/listener.hpp"

namespace kestovarn::daemon {

// The daemon's handling of one established QUIC connection, made per daemon so that it
// can reach the daemon's name and counters.
using QuicHandlerFactory = std::function<transport::quic::QuicConnectionHandler(StatePtr state)>;

// What the command line and the areas above this one add to a daemon.
struct DaemonExtensions {
    // Why config.toml failed to load (the daemon then runs on the defaults and never saves).
    std::exception_ptr config_load_error;
    std::vector<std::span<const HandlerRow>> handler_rows;  // later rows win
    std::vector<ShutdownHook> shutdown_hooks;
    QuicHandlerFactory quic_handler;  // empty: quic_peer_handler
    // Run once at start after the routes are restored (proxy session reconciliation); an
    // error fails the start.
    std::vector<ShutdownHook> startup_hooks;
};

// Runs until a shutdown request; then returns once its answer is written (at most 2 s).
boost::asio::awaitable<void> run_node_daemon(NodeDaemonArgs args, config::ConfigFile config,
                                             boost::asio::thread_pool& blocking, DaemonExtensions extensions = {});

// The peer-transport listeners. Each ends with its error (bind, missing certificate).
boost::asio::awaitable<void> run_daemon_tcp_listener(StatePtr state);
boost::asio::awaitable<void> run_daemon_tls_listener(StatePtr state);
boost::asio::awaitable<void> run_daemon_quic_listener(StatePtr state, transport::quic::QuicConnectionHandler handler);

// The node's QUIC peer connections: quic-native route sessions and framed "quic" links,
// counted in the daemon's transport counters.
transport::quic::QuicConnectionHandler quic_peer_handler(StatePtr state);

// Every report interval: the status document, as a `report` request without a token, to
// every report endpoint in turn. Runs until aborted.
boost::asio::awaitable<void> report_node_status(StatePtr state);

// The report request line for `status` (its own peer_reports emptied).
std::string report_request_line(const std::string& node, nlohmann::json status);

}  // namespace kestovarn::daemon
