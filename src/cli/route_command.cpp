#include "cli/route_command.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/redact.hpp"
#include "control/client.hpp"
#include "daemon/protocol.hpp"
#include "route/plan.hpp"

namespace kestovarn::cli {

nlohmann::json route_intent_request(const records::RouteArgs& route) {
    auto request = daemon::NodeRequest::make("route_intent");
    request.route = route;
    return daemon::encode_control_request_json(std::move(request), "route_intent");
}

nlohmann::json redacted_route_intent_request(const records::RouteArgs& route) {
    auto request = route_intent_request(route);
    const auto args = request.find("route");  // none when the request could not be encoded
    if (args == request.end()) return request;
    for (const char* key : {"token", "remote_token"})
        if (args->contains(key) && !(*args)[key].is_null()) (*args)[key] = "<redacted>";
    *args = common::redact_proxy_urls(*args);
    return request;
}

boost::asio::awaitable<void> run_route_command(const config::ConfigFile& config, records::RouteArgs route) {
    auto endpoint = control::parse_control_endpoint(route.endpoint);
    if (route.explain) {
        auto plan = co_await route::plan_route(route, config);
        std::cout << (route.json ? plan.dump() : plan.dump(2)) << '\n' << std::flush;
        co_return;
    }
    if (route.dry_run) {
        std::cout << redacted_route_intent_request(route).dump(2) << '\n' << std::flush;
        co_return;
    }
    auto request = route_intent_request(route);
    // Sent on every endpoint kind: a daemon with a token checks it on its Unix socket too.
    daemon::insert_auth_token(request, route.token ? route.token : config.daemon.token);
    std::string answer;
    try {
        answer = co_await control::send_control_request(std::move(endpoint), request.dump() + "\n");
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(daemon_unreachable_message), route.endpoint));
    }
    std::cout << answer << std::flush;
}

}  // namespace kestovarn::cli
