#include "session/remote_setup_plan.hpp"

#include "common/or_null.hpp"

namespace kestovarn::session {

namespace {

using common::or_null;

}  // namespace

nlohmann::json proxy_env_values(const std::string& proxy_url, const std::string& no_proxy) {
    nlohmann::json env = nlohmann::json::object();
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
        env[name] = proxy_url;
    env["NO_PROXY"] = no_proxy;
    env["no_proxy"] = no_proxy;
    return env;
}

nlohmann::json build_remote_setup_plan(const RemoteSetupPlanInput& in) {
    nlohmann::json values = {{"http.proxy", in.proxy_url}, {"http.proxySupport", in.proxy_support}};
    const auto env = proxy_env_values(in.proxy_url, in.no_proxy);
    if (in.terminal_env)
        for (const char* key :
             {"terminal.integrated.env.linux", "terminal.integrated.env.osx", "terminal.integrated.env.windows"})
            values[key] = env;
    nlohmann::json plan = nlohmann::json::object();
    plan["backend"] = "kestovarn";
    plan["bindHost"] = in.bind_host;
    plan["connectMode"] = in.connect_mode;
    plan["fallbackReason"] = or_null(in.fallback_reason);
    plan["jobId"] = in.job_id;
    plan["localProxySource"] = "daemon";
    plan["localProxyUrl"] = in.local_proxy_url;
    plan["no_proxy"] = in.no_proxy;
    plan["port"] = in.port;
    plan["proxyUrl"] = in.proxy_url;
    plan["proxy_support"] = in.proxy_support;
    plan["routeId"] = in.route_id;
    plan["routeOwner"] = or_null(in.route_owner);
    plan["selectedTransport"] = or_null(in.selected_transport);
    plan["server_dir"] = in.server_dir;
    plan["target"] = in.target;
    plan["values"] = std::move(values);
    plan["workspaceId"] = in.workspace_id;
    plan["workspacePaths"] = in.workspace_paths;
    return plan;
}

}  // namespace kestovarn::session
