#include "diagnostics/unavailable.hpp"

#include <gtest/gtest.h>

namespace kestovarn::diagnostics {
namespace {

using nlohmann::json;

TEST(UnavailableReports, EachCommandsReportHasItsOwnMembersBesideTheCommonFive) {
    const json spec = {{"target", "dev"}, {"ssh", {{"jump", {"a", "b"}}, {"port", nullptr}}}, {"workspace_paths", json::array()}};
    struct Case {
        json report;
        std::string kind;
        bool code, retry, requires_daemon, requires_elevation;
        json further;  // the report's members besides those above
    };
    const Case cases[] = {
        {daemon_unavailable_events(std::nullopt), "daemon_events", true, true, true, false,
         {{"job", nullptr}, {"events", json::array()}}},
        {daemon_unavailable_events(""), "daemon_events", true, true, true, false, {{"job", ""}, {"events", json::array()}}},
        {daemon_unavailable_status("dev", std::nullopt), "daemon_status", true, true, false, true,
         {{"version", "0.1.2"}, {"target", "dev"}, {"workspace", nullptr}, {"health", "unavailable"}}},
        {daemon_update_unavailable(std::nullopt), "daemon_update", false, false, true, true,
         {{"source", nullptr}, {"job", "self-update:pending"}}},
        {daemon_update_unavailable("/opt/kvn"), "daemon_update", false, false, true, true,
         {{"source", "/opt/kvn"}, {"job", "self-update:pending"}}},
        {proxy_session_unavailable(spec, "proxy:dev"), "proxy_session", false, true, true, true,
         {{"spec", spec}, {"job", "proxy:dev"}}},
        {daemon_report_object("v3-dev"), "proxy_session_down", true, true, true, true, {{"route_id", "v3-dev"}}},
        {vscode_settings_unavailable("dev", "ws", "http://127.0.0.1:3128"), "vscode_apply_settings", false, true, true,
         false, {{"target", "dev"}, {"workspace", "ws"}, {"proxy_url", "http://127.0.0.1:3128"}, {"job", "vscode-settings:blocked"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report.dump());
        json expected = {{"ok", false},
                         {"kind", c.kind},
                         {"daemon_api", "v0.3"},
                         {"blocker", "daemon_unavailable"},
                         {"next_action", "kestovarn daemon install --scope system --elevate"}};
        if (c.code) expected["code"] = "daemon_unavailable";
        if (c.retry) expected["retry_after_ms"] = 1000;
        if (c.requires_daemon) expected["requires_daemon"] = true;
        if (c.requires_elevation) expected["requires_elevation"] = true;
        for (const auto& [key, value] : c.further.items()) expected[key] = value;
        json actual = c.report;
        // The blocked job record is checked on its own below; here only its id.
        if (actual.contains("job") && actual["job"].is_object()) actual["job"] = actual["job"]["id"];
        EXPECT_EQ(actual, expected);
    }
}

TEST(UnavailableReports, BlockedJobCarriesTheInstallActionAndNoNextAction) {
    struct Case {
        json job;
        std::string id, kind, message;
    };
    const Case cases[] = {
        {daemon_update_unavailable(std::nullopt)["job"], "self-update:pending", "self_update",
         "daemon self-update requires the running daemon"},
        {proxy_session_unavailable(json::object(), "proxy:ws")["job"], "proxy:ws", "ensure_proxy_session",
         "install or start the kestovarn daemon, then retry this proxy session"},
        {vscode_settings_unavailable("t", "w", "u")["job"], "vscode-settings:blocked", "apply_remote_settings",
         "remote settings application requires the running daemon"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.job, (json{{"id", c.id},
                               {"kind", c.kind},
                               {"state", "blocked"},
                               {"phase", "daemon_unavailable"},
                               {"progress", 0},
                               {"blocker", "daemon_unavailable"},
                               {"next_action", nullptr},
                               {"repair_action",
                                {{"id", "install_daemon"},
                                 {"label", "Install kestovarn daemon"},
                                 {"kind", "daemon_install"},
                                 {"command", "kestovarn daemon install --scope system --elevate"},
                                 {"interactive", true},
                                 {"requires_elevation", true},
                                 {"retry_after_ms", 1000},
                                 {"message", "Install or start the system daemon, then retry the proxy session."}}},
                               {"last_error", nullptr},
                               {"message", c.message}}));
    }
}

}  // namespace
}  // namespace kestovarn::diagnostics
