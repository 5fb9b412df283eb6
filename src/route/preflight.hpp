// The preflight of a forward route's direct peer endpoints: one bounded probe per
// configured QUIC, TLS/TCP and plain TCP endpoint, two informational SSH entries, and the
// verdict (an ssh-native recommendation when every probed direct candidate failed). It
// never fails: every problem becomes a result with a status word.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "route/selection.hpp"

namespace kestovarn::route {

inline constexpr std::chrono::milliseconds preflight_probe_timeout{750};  // each bounded step

struct PreflightProbeResult {
    std::string protocol;
    std::optional<std::string> endpoint;
    std::optional<bool> reachable;
    std::string status;
    std::string message;
};

nlohmann::json preflight_result_json(const PreflightProbeResult& result);

boost::asio::awaitable<PreflightProbeResult> probe_tcp_endpoint(std::string protocol, SocketAddr address,
                                                                std::chrono::milliseconds limit);
boost::asio::awaitable<PreflightProbeResult> probe_quic_endpoint(SocketAddr address, std::chrono::milliseconds limit,
                                                                 const RouteProxySettings& args);

// Probes, writes the four preflight fields of `args`, sets `preflight` of `response`
// when it is an object, and refreshes its decision chain.
boost::asio::awaitable<void> run_route_preflight(nlohmann::json& response, RouteProxySettings& args);

}  // namespace kestovarn::route
