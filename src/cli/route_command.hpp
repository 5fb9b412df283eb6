// The `route` command: a route intent for the local node daemon, or, without contacting
// it, the request that would be sent (--dry-run) or the route's plan (--explain).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "records/route_args.hpp"

namespace kestovarn::cli {

inline constexpr std::string_view daemon_unreachable_message =
    "failed to contact local daemon at {}; run `kestovarn daemon install --scope system --elevate` first";

// The route-intent request as a JSON object (api_version, cmd, route), or the object with
// encode_error in place of route when route cannot be encoded.
nlohmann::json route_intent_request(const records::RouteArgs& route);
// The same with `token` and `remote_token` of `route` shown as "<redacted>" when set, and
// the user information of its proxy URLs (egress_proxy) as well.
nlohmann::json redacted_route_intent_request(const records::RouteArgs& route);

boost::asio::awaitable<void> run_route_command(const config::ConfigFile& config, records::RouteArgs route);

}  // namespace kestovarn::cli
