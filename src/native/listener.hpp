// The local side of an ssh-native route: the SOCKS5/HTTP proxy listener (or a raw
// listener for a fixed TCP target), the control endpoint answering "status" and
// "shutdown", and the entry that runs a whole route for the `proxy` command.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>

#include "native/handle.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::native {

constexpr std::size_t control_read_buffer = 8192;             // bytes; also the longest request line
constexpr std::chrono::seconds control_request_timeout{10};  // for the one request line

// Serves the route's `listen` address until shutdown (success) or a bind/accept error.
// Spawns the control endpoint first when `control_listen` is set.
boost::asio::awaitable<void> run_ssh_native_listener(records::ProxyArgs args,
                                                     std::shared_ptr<SshNativeRouteHandle> handle);

// Runs a `proxy` route whose remote transport is ssh-native: a new route handle, then the
// listener until shutdown.
boost::asio::awaitable<void> run_ssh_native_proxy(records::ProxyArgs args);

boost::asio::awaitable<void> run_ssh_native_control_listener(boost::asio::ip::tcp::endpoint address,
                                                             std::shared_ptr<SshNativeRouteHandle> handle);

// The reply to one control request line (trimmed and lower-cased here), with its "\n".
std::string ssh_native_control_answer(std::string_view line, SshNativeRouteHandle& handle);
// One request line of a control connection: at most `control_read_buffer` bytes, within
// `control_request_timeout`, without its line feed.
boost::asio::awaitable<std::string> read_control_line(boost::asio::ip::tcp::socket& conn);

// What tells the native planes' control endpoints apart: their texts and log targets.
struct ControlEndpoint {
    std::string_view not_loopback;    // "{}" is the address
    std::string_view bind_failed;
    std::string_view ready;           // logged on `log`
    std::string_view request_failed;  // logged on `log`
    std::string_view stopped;         // logged on `stop_log`
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<spdlog::logger> stop_log;
};

// Serves `address` (loopback only: the endpoint has no authentication) until
// `wait_for_shutdown` completes: one request line per connection, answered by `answer`.
// Never throws; a bind or accept failure ends it with `stopped`.
boost::asio::awaitable<void> run_control_endpoint(boost::asio::ip::tcp::endpoint address, ControlEndpoint endpoint,
                                                  std::function<boost::asio::awaitable<void>()> wait_for_shutdown,
                                                  std::function<std::string(std::string_view line)> answer);

}  // namespace kestovarn::native
