// The control endpoint of a native route (ssh-native and quic-native alike): one
// request line per connection, "status" or "shutdown", one answer, then close. The
// planes differ only in their texts, log targets and the route they answer for.
// The framed controller's endpoint (proxy/control.hpp) has the same shape but answers by
// rules and texts of its own; it sits in proxy, whose runner starts it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

namespace kestovarn::native {

constexpr std::size_t control_read_buffer = 8192;             // bytes; also the longest request line
constexpr std::chrono::seconds control_request_timeout{10};  // for the one request line

// A plane's texts and log targets.
struct ControlEndpoint {
    std::string_view not_loopback;    // "{}" is the address
    std::string_view bind_failed;
    std::string_view ready;           // logged on `log`
    std::string_view request_failed;  // logged on `log`
    std::string_view stopped;         // logged on `stop_log`
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<spdlog::logger> stop_log;
};

// The route an endpoint answers for.
struct ControlledRoute {
    std::function<nlohmann::json()> status;
    std::function<void()> request_shutdown;
    std::function<boost::asio::awaitable<void>()> wait_for_shutdown;
};

// The reply to one request line (trimmed and lower-cased here), with its "\n": the
// route's status document, the shutdown's fixed answer, or the unknown-command error.
std::string control_answer(std::string_view line, const ControlledRoute& route);

// Serves `address` (loopback only: the endpoint has no authentication) until the route's
// shutdown: one request line per connection, at most `control_read_buffer` bytes within
// `control_request_timeout`. Never throws; a bind or accept failure ends it with `stopped`.
boost::asio::awaitable<void> run_control_endpoint(boost::asio::ip::tcp::endpoint address, ControlEndpoint endpoint,
                                                  ControlledRoute route);

}  // namespace kestovarn::native
