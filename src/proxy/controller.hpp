// The controller of one route's framed-bridge proxy: the bridge pool, the control
// endpoint and the local SOCKS5H/HTTP listener, run until shutdown. The native planes
// (ssh-native, quic-native) run their own listeners (src/native) and never come here.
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
