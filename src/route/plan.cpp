#include "route/plan.hpp"

#include "common/error.hpp"
#include "route/preflight.hpp"
#include "route/response.hpp"
#include "route/selection.hpp"

namespace kestovarn::route {

boost::asio::awaitable<nlohmann::json> plan_route(const records::RouteArgs& route, const config::ConfigFile& config) {
    if (route.direction == records::RouteDirection::LocalUsesRemote) {
        auto settings = select_forward_transport(route, config, route.target, false);
        const auto route_id = route_id_for(route, "local-via-remote");
        auto response = build_forward_route_response(route, route_id, settings);
        co_await run_route_preflight(response, settings);
        attach_connection_decision(settings, response);
        co_return response;
    }
    auto decision = fallback_to_reverse_link(route, config);
    if (auto* error = std::get_if<ConnectError>(&decision)) throw common::Error(error->reason);
    if (auto* reverse = std::get_if<ConnectReverseLink>(&decision)) {
        auto plan = select_reverse_link_transport(route, config);
        co_return build_reverse_link_route_response(route.volatile_, route_id_for(route, "remote-via-local-reverse-link"),
                                                    plan, reverse->reason);
    }
    const auto& peer = std::get<ConnectDirect>(decision).peer;
    auto plan = select_remote_direct_transport(route, config, peer, config.daemon.token.value_or("<daemon-token>"));
    const auto route_id = plan.local_egress.route_id.empty() ? std::string("remote-direct") : plan.local_egress.route_id;
    co_return build_remote_direct_route_response(route, route_id, plan.local_egress, peer);
}

}  // namespace kestovarn::route
