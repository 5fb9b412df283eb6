// The controller of one route's local proxy: the entry that picks the data plane and
// runs the framed-bridge listener (pool, control listener, local SOCKS5H/HTTP
// listener) until shutdown, and the controller's own control endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/pool.hpp"
#include "proxy/settings.hpp"

namespace kestovarn::proxy {

struct ControllerState;

// The control endpoint has no authentication: its request line is bounded and timed.
constexpr std::size_t control_request_limit = 4096;          // bytes
constexpr std::chrono::seconds control_request_timeout{10};

inline constexpr std::string_view msg_shutdown_answer = R"({"ok":true,"message":"shutdown requested"})";

// Runs the route until shutdown (success) or a listener error.
boost::asio::awaitable<void> run_proxy_controller(ProxySettings settings, BridgeTransports transports);
boost::asio::awaitable<void> run_bridge_proxy_listener(std::shared_ptr<ControllerState> state,
                                                       std::shared_ptr<const BridgeTransports> transports);

// Answers "status" and "shutdown", one request line per connection, until shutdown.
// Refuses to start on a non-loopback address (no authentication on this endpoint).
boost::asio::awaitable<void> run_control_listener(boost::asio::ip::tcp::endpoint address,
                                                  std::shared_ptr<ControllerState> state);

// The answer to one normalised control request (without the trailing line feed).
std::string control_answer(std::string_view request, ControllerState& state);
// White space trimmed at both ends, A to Z folded to a to z.
std::string normalize_control_request(std::string_view request);

}  // namespace kestovarn::proxy
