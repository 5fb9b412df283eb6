// Route intents: route arguments turned into a daemon-owned route (local-uses-remote, or
// the reverse link of remote-uses-local) or into a route the remote node owns (a direct
// remote-uses-local link), with the peer node the route needs ensured first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/protocol.hpp"
#include "daemon/routes.hpp"
#include "daemon/state.hpp"
#include "records/route_args.hpp"
#include "route/selection.hpp"

namespace kestovarn::peers {

// A record under exactly `alias` with a remote path, a control endpoint and at least one
// transport address (presence only). Never fails.
boost::asio::awaitable<bool> find_usable_peer_record(const daemon::StatePtr& state, const std::string& alias);

// Leaves a usable peer record for the route's target: a usable record stays; else the
// node on the target is adopted from its descriptor, else installed and adopted. Holds
// the alias's ensure lock throughout, so a waiting request finds the fresh record.
boost::asio::awaitable<void> ensure_route_intent_peer(daemon::StatePtr state, records::RouteArgs route);

// The route's `id`, else "remote-via-local-reverse-link:{target}:{port}".
std::string reverse_link_route_id(const records::RouteArgs& route);
// The reverse `route_start` request (connect mode "reverse-link", no token) of a plan.
nlohmann::json reverse_link_route_start_request(const std::string& route_id, const route::ReverseLinkPlan& plan,
                                                std::optional<bool> persist);

// The readiness record of an accepted intent.
nlohmann::json route_intent_accepted_reply(const std::optional<std::string>& route_id, std::string_view message);
// The upstream proxy URL of the plan's egress with its host and port replaced by the
// listen address (scheme, userinfo and path kept); none unless both are usable texts.
std::optional<std::string> egress_upstream_proxy(const nlohmann::json& plan, const nlohmann::json& listen);
// An accepted route intent: the reply document (with the api version) and the remote
// URL it names.
struct AcceptedRouteIntent {
    nlohmann::json reply;
    std::optional<std::string> remote_url;  // the reply's `remote_url`
};

// The local route reply: the `route_start` reply of `started` extended with the plan and
// the client's follow-up fields.
AcceptedRouteIntent attach_route_plan(const daemon::StartedRoute& started, nlohmann::json plan);

// The route intent `route`; also the route step of a proxy session. Throws the route
// start's errors with their classes.
boost::asio::awaitable<AcceptedRouteIntent> start_route_intent(daemon::StatePtr state, records::RouteArgs route);
// `route_intent`: the reply document of start_route_intent.
boost::asio::awaitable<std::string> handle_route_intent(daemon::StatePtr state, daemon::NodeRequest request);

}  // namespace kestovarn::peers
