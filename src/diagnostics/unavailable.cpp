#include "diagnostics/unavailable.hpp"

#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "common/version.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/repair.hpp"
#include "diagnostics/messages.hpp"

namespace kestovarn::diagnostics {
namespace {

using common::or_null;

// The members shared by every report, plus the optional ones each report table marks.
struct Shape {
    bool code = false;
    bool retry = false;
    bool requires_daemon = false;
    bool requires_elevation = false;
};

nlohmann::json base_report(std::string_view kind, Shape shape) {
    nlohmann::json report = nlohmann::json::object();
    report["ok"] = false;
    report["kind"] = kind;
    report["daemon_api"] = msg::daemon_api;
    report["blocker"] = daemon::blocker::daemon_unavailable;
    report["next_action"] = msg::install_command;
    if (shape.code) report["code"] = daemon::blocker::daemon_unavailable;
    if (shape.retry) report["retry_after_ms"] = msg::retry_after_ms;
    if (shape.requires_daemon) report["requires_daemon"] = true;
    if (shape.requires_elevation) report["requires_elevation"] = true;
    return report;
}

}  // namespace

nlohmann::json daemon_unavailable_progress(const std::string& id, const std::string& kind, const std::string& message) {
    nlohmann::json job = nlohmann::json::object();
    job["id"] = id;
    job["kind"] = kind;
    job["state"] = "blocked";
    job["phase"] = daemon::blocker::daemon_unavailable;
    job["progress"] = 0;
    job["blocker"] = daemon::blocker::daemon_unavailable;
    job["next_action"] = nullptr;
    job["repair_action"] = daemon::attach_repair_actions(daemon::blocker::daemon_unavailable);
    job["last_error"] = nullptr;
    job["message"] = message;
    return job;
}

nlohmann::json daemon_unavailable_events(const std::optional<std::string>& job) {
    auto report = base_report("daemon_events", {.code = true, .retry = true, .requires_daemon = true});
    report["job"] = or_null(job);
    report["events"] = nlohmann::json::array();
    return report;
}

nlohmann::json daemon_unavailable_status(const std::optional<std::string>& target,
                                         const std::optional<std::string>& workspace) {
    auto report = base_report("daemon_status", {.code = true, .retry = true, .requires_elevation = true});
    report["version"] = common::version;
    report["target"] = or_null(target);
    report["workspace"] = or_null(workspace);
    report["health"] = "unavailable";
    return report;
}

nlohmann::json daemon_update_unavailable(const std::optional<std::string>& source) {
    auto report = base_report("daemon_update", {.requires_daemon = true, .requires_elevation = true});
    report["job"] = daemon_unavailable_progress(std::string(msg::update_job_id), std::string(msg::update_job_kind),
                                                std::string(msg::update_job_message));
    report["source"] = or_null(source);
    return report;
}

nlohmann::json proxy_session_unavailable(nlohmann::json spec, const std::string& session_key) {
    auto report = base_report("proxy_session", {.retry = true, .requires_daemon = true, .requires_elevation = true});
    report["spec"] = common::redact_proxy_urls(spec);
    report["job"] = daemon_unavailable_progress(session_key, std::string(msg::session_job_kind),
                                                std::string(msg::session_job_message));
    return report;
}

nlohmann::json daemon_report_object(const std::string& route_id) {
    auto report = base_report("proxy_session_down",
                              {.code = true, .retry = true, .requires_daemon = true, .requires_elevation = true});
    report["route_id"] = route_id;
    return report;
}

nlohmann::json vscode_settings_unavailable(const std::string& target, const std::string& workspace,
                                           const std::string& proxy_url) {
    auto report = base_report("vscode_apply_settings", {.retry = true, .requires_daemon = true});
    report["target"] = target;
    report["workspace"] = workspace;
    report["proxy_url"] = common::redact_url_userinfo(proxy_url);
    report["job"] = daemon_unavailable_progress(std::string(msg::settings_job_id), std::string(msg::settings_job_kind),
                                                std::string(msg::settings_job_message));
    return report;
}

}  // namespace kestovarn::diagnostics
