// The single entry of route planning: one route's arguments and the configuration to the
// route plan document. Starts nothing; only the preflight of forward routes touches the
// network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "records/route_args.hpp"

namespace kestovarn::route {

// Throws the selection's error (zero QUIC option, unparsable words, a direct connect mode
// without a usable peer address).
boost::asio::awaitable<nlohmann::json> plan_route(const records::RouteArgs& route, const config::ConfigFile& config);

}  // namespace kestovarn::route
