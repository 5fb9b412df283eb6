#include "session/status.hpp"

#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "daemon/status.hpp"

namespace kestovarn::session {

nlohmann::json proxy_session_readiness(const std::optional<std::string>& route_id,
                                       const std::optional<std::string>& remote_url) {
    return {{"route_id", common::or_null(route_id)},
            {"remote_url", common::or_null(remote_url)},
            {"health", "starting"},
            {"readiness",
             {{"state", "missing"},
              {"phase", "reconciling"},
              {"blocker", "route_not_running"},
              {"next_action", "rerun_ensure_proxy_session"}}}};
}

nlohmann::json proxy_session_accepted_response(const ProxySessionSpec& spec, const daemon::DaemonJobRecord& job,
                                               const nlohmann::json& session, bool reused) {
    nlohmann::json spec_value;
    try {
        spec_value = common::redact_proxy_urls(proxy_session_spec_value(spec));
    } catch (const std::exception&) {
        spec_value = nullptr;
    }
    const auto url = daemon::proxy_session_remote_url(spec);
    return {{"ok", true},
            {"kind", "proxy_session"},
            {"daemon_api", daemon::daemon_api_version},
            {"accepted", true},
            {"reused_existing", reused},
            {"session_id", daemon::proxy_session_id(spec)},
            {"job", job.serialize()},
            {"session", session},
            {"spec", spec_value},
            {"route",
             {{"route_id", daemon::proxy_session_route_id(spec)},
              {"remote_url", url},
              {"readiness",
               {{"state", reused ? "reused" : "accepted"},
                {"phase", reused ? "existing_job" : "queued"},
                {"next_action", "poll_job"}}}}},
            {"remote_url", url},
            {"apply_remote_settings_required", true}};
}

}  // namespace kestovarn::session
