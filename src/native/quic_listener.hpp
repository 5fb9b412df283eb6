// The local side of a quic-native route: the SOCKS5/HTTP proxy listener (raw for a
// fixed TCP target) whose every client becomes one flow, the control endpoint
// answering "status" and "shutdown", and the entry that runs a whole route for the
// `proxy` command.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "native/plane_view.hpp"
#include "native/quic_runtime.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::native {

// Until shutdown (success, or the recorded control failure), a bind or accept error, or
// the end of every pooled connection ("every quic-native connection of route {} has
// ended"). Each of these ends the control endpoint too.
boost::asio::awaitable<void> run_quic_native_listener(records::ProxyArgs args, std::shared_ptr<QuicNativeRuntime> runtime);

boost::asio::awaitable<void> run_quic_native_control_listener(boost::asio::ip::tcp::endpoint address,
                                                              std::shared_ptr<QuicNativeRuntime> runtime);

// A `proxy` route over quic-native: the pool, then the listener. The runtime is shown in
// `view`, when given, while its pool runs, and a failure of the run is recorded there.
boost::asio::awaitable<void> run_quic_native_proxy(records::ProxyArgs args, QuicNativeTimings timings = {},
                                                   std::shared_ptr<NativePlaneView> view = nullptr);

}  // namespace kestovarn::native
