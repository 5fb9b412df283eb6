// The controller of one route's local proxy: the entry that picks the data plane and
// runs the framed-bridge listener (pool, control endpoint, local SOCKS5H/HTTP
// listener) until shutdown.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proxy/pool.hpp"
#include "proxy/settings.hpp"

namespace kestovarn::proxy {

struct ControllerState;

// Runs the route until shutdown (success) or a listener error.
boost::asio::awaitable<void> run_proxy_controller(ProxySettings settings, BridgeTransports transports);
boost::asio::awaitable<void> run_bridge_proxy_listener(std::shared_ptr<ControllerState> state,
                                                       std::shared_ptr<const BridgeTransports> transports);

}  // namespace kestovarn::proxy
