// The `proxy` command's entry: the route's proxy arguments turned into the controller's
// runtime settings, and the controller run with this build's peer transports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/socket_addr.hpp"

#include "proxy/pool.hpp"
#include "proxy/settings.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::proxy {

ProxySettings proxy_settings_from(const records::ProxyArgs& args);

// Runs the route's controller until shutdown or a listener error. `args` is read at the
// call; the awaitable does not refer to it.
boost::asio::awaitable<void> run_proxy(const records::ProxyArgs& args,
                                       BridgeTransports transports = default_bridge_transports());

}  // namespace kestovarn::proxy
