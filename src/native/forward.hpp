// One forward route run in this process, as `proxy` and a daemon's profile instance run
// it: ssh-native and quic-native routes on their own planes, every other transport through
// the framed bridge pool with the built-in transports and the two over SSH.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "native/plane_view.hpp"
#include "proxy/pool.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::native {

// The bridge transports of a route: the built-in ones plus SSH exec and SSH direct-tcpip,
// which share one SSH session per route (made on first use).
proxy::BridgeTransports route_transports(const records::ProxyArgs& args);

// Runs the route's controller until it ends. `args` holds resolved settings. A native run
// shows its plane in `view` while it runs (a daemon route's status reads it there).
boost::asio::awaitable<void> run_forward_proxy(records::ProxyArgs args, std::shared_ptr<NativePlaneView> view = nullptr);

}  // namespace kestovarn::native
