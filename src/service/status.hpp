// The service status report: does a daemon answer on the configured control endpoint,
// does systemd know the unit, which scope and endpoint clients should use, what is
// configured, what the health checks found, and what to do next. Never fails.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "service/options.hpp"

namespace kestovarn::service {

using namespace std::chrono_literals;

constexpr auto daemon_status_timeout = 2s;  // the whole connect, write and read

// The `daemon` member: reachable false with error, or reachable true with status or error.
boost::asio::awaitable<nlohmann::json> daemon_status_request(const std::string& endpoint,
                                                             const std::optional<std::string>& token);

boost::asio::awaitable<nlohmann::json> collect_service_status(const LocalServiceOptions& options);

}  // namespace kestovarn::service
