// The local side of an ssh-native route: the SOCKS5/HTTP proxy listener (or a raw
// listener for a fixed TCP target), the control endpoint answering "status" and
// "shutdown", and the entry that runs a whole route for the `proxy` command.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "native/ssh_handle.hpp"
#include "native/plane_view.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::native {

// Serves the route's `listen` address until shutdown (success) or a bind/accept error.
// Spawns the control endpoint first when `control_listen` is set.
boost::asio::awaitable<void> run_ssh_native_listener(records::ProxyArgs args,
                                                     std::shared_ptr<SshNativeRouteHandle> handle);

// Runs a `proxy` route whose remote transport is ssh-native: a new route handle, then the
// listener until shutdown. The handle is shown in `view`, when given, while it runs.
boost::asio::awaitable<void> run_ssh_native_proxy(records::ProxyArgs args, std::shared_ptr<NativePlaneView> view = nullptr);

boost::asio::awaitable<void> run_ssh_native_control_listener(boost::asio::ip::tcp::endpoint address,
                                                             std::shared_ptr<SshNativeRouteHandle> handle);

// The reply to one control request line (trimmed and lower-cased here), with its "\n".
std::string ssh_native_control_answer(std::string_view line, SshNativeRouteHandle& handle);

}  // namespace kestovarn::native
