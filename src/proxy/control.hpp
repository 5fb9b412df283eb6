// The framed controller's control endpoint: one request line per connection, "status" or
// "shutdown", one answer, then close. The native planes' endpoint (native/control.hpp)
// has the same shape; the two answer by different rules and texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestovarn::proxy {

struct ControllerState;

// The control endpoint has no authentication: its request line is bounded and timed.
constexpr std::size_t control_request_limit = 4096;          // bytes
constexpr std::chrono::seconds control_request_timeout{10};

inline constexpr std::string_view msg_shutdown_answer = R"({"ok":true,"message":"shutdown requested"})";

// The answer to one normalised control request (without the trailing line feed).
std::string control_answer(std::string_view request, ControllerState& state);
// White space trimmed at both ends, A to Z folded to a to z.
std::string normalize_control_request(std::string_view request);

// Answers "status" and "shutdown", one request line per connection, until shutdown.
// Refuses to start on a non-loopback address (no authentication on this endpoint).
boost::asio::awaitable<void> run_control_endpoint(boost::asio::ip::tcp::endpoint address,
                                                  std::shared_ptr<ControllerState> state);

}  // namespace kestovarn::proxy
