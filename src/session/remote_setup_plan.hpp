// The remote setup plan of a proxy session: the editor settings to merge on the remote
// host (`values`) with a record of the route and proxy behind them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::session {

struct RemoteSetupPlanInput {
    std::string target;
    std::string workspace_id;
    std::vector<std::string> workspace_paths;
    std::string proxy_url;
    std::string bind_host;
    std::uint16_t port = 0;
    std::string connect_mode;
    std::string route_id;
    std::string job_id;
    std::string local_proxy_url;
    std::string server_dir;
    std::string no_proxy;
    std::string proxy_support;
    std::optional<std::string> route_owner;
    std::optional<std::string> selected_transport;
    std::optional<std::string> fallback_reason;
    bool terminal_env = false;
};

// The eight proxy environment names with the proxy URL (no-proxy list for the two
// NO_PROXY spellings).
nlohmann::json proxy_env_values(const std::string& proxy_url, const std::string& no_proxy);

nlohmann::json build_remote_setup_plan(const RemoteSetupPlanInput& in);

}  // namespace kestovarn::session
