#include "daemon/repair.hpp"

#include <gtest/gtest.h>

#include "daemon/store_fixture.hpp"

namespace kestovarn::daemon {
namespace {

TEST(RepairCatalogue, EveryFailureClassGivesItsAction) {
    struct Case {
        std::string_view failure_class;
        std::string_view id;
        std::string_view kind;
        bool elevated;
        std::optional<std::uint64_t> retry;
    };
    const Case cases[] = {
        {"handoff_timeout", "retry_remote_handoff", "proxy_session_retry", false, 1000},
        {"remote_port_refused", "retry_remote_handoff", "proxy_session_retry", false, 1000},
        {"remote_port_not_ready", "retry_remote_handoff", "proxy_session_retry", false, 1000},
        {"ssh_auth_failed", "repair_ssh_auth", "ssh_auth", false, std::nullopt},
        {"cancelled_by_user", "retry_daemon_install", "daemon_install", true, std::nullopt},
        {"daemon_unavailable", "install_daemon", "daemon_install", true, 1000},
        {"requires_elevation", "run_elevated_install", "daemon_install", true, std::nullopt},
        {"remote_setup_failed", "rerun_apply_settings", "remote_setup", false, std::nullopt},
        {"ssh_config_unsupported", "use_emergency_external_ssh", "emergency_compat", false, std::nullopt},
        {"daemon_pipe_access_denied", "repair_daemon_acl", "daemon_reinstall", true, 1000},
        {"invalid_node_control_token", "reinstall_stale_daemon", "daemon_reinstall", true, std::nullopt},
        {"node_control_token_required", "reinstall_stale_daemon", "daemon_reinstall", true, std::nullopt},
        {"remote_peer_install_failed", "repair_remote_peer", "remote_peer_repair", false, 1000},
        {"route_already_running_different_spec", "restart_conflicting_route", "route_repair", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failure_class));
        const auto action = repair_actions_for_failure(c.failure_class);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->id, c.id);
        EXPECT_EQ(action->kind, c.kind);
        EXPECT_EQ(action->interactive, c.elevated);
        EXPECT_EQ(action->requires_elevation, c.elevated);
        EXPECT_EQ(action->retry_after_ms, c.retry);
        EXPECT_TRUE(action->message && !action->message->empty());
        EXPECT_FALSE(action->label.empty());
    }
}

TEST(RepairCatalogue, MatchesTheWholeClassExactly) {
    for (std::string_view c : {"Handoff_timeout", "handoff_timeout ", "handoff_timeouts", "", "handoff"}) {
        EXPECT_FALSE(repair_actions_for_failure(c)) << c;
        EXPECT_TRUE(attach_repair_actions(c).is_null()) << c;
    }
}

TEST(RepairCatalogue, ApplySettingsCommandCarriesItsRequiredOptions) {
    EXPECT_EQ(repair_actions_for_failure("remote_setup_failed")->command,
              "kestovarn vscode apply-settings --target <target> --workspace <workspace> --proxy-url <proxy-url> --json");
    EXPECT_EQ(repair_actions_for_failure("handoff_timeout")->command, "kestovarn doctor --json --report");
    EXPECT_EQ(repair_actions_for_failure("ssh_auth_failed")->command, "ssh-add <identity-file>");
}

TEST(RepairCatalogue, JsonLeavesAbsentMembersOut) {
    const auto emergency = attach_repair_actions("ssh_config_unsupported");
    EXPECT_FALSE(emergency.contains("command"));
    EXPECT_FALSE(emergency.contains("retry_after_ms"));
    EXPECT_EQ(attach_repair_actions("handoff_timeout").dump(),
              R"({"command":"kestovarn doctor --json --report","id":"retry_remote_handoff","interactive":false,)"
              R"("kind":"proxy_session_retry","label":"Retry remote handoff","message":"The daemon will retry once; )"
              R"(collect a report if the remote port stays unavailable.","requires_elevation":false,"retry_after_ms":1000})");
}

TEST(RepairCatalogue, HintReplacesOnlyForAKnownClass) {
    nlohmann::json object = {{"repair_action", "earlier"}};
    repair_hint(object, "no_such_class");
    EXPECT_EQ(object["repair_action"], "earlier");
    repair_hint(object, "ssh_auth_failed");
    EXPECT_EQ(object["repair_action"]["id"], "repair_ssh_auth");
}

TEST(RepairActionReader, TakesBothStoredFormsAndRefusesBrokenOnes) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    const Case cases[] = {
        {"null", "null", ""},
        {"omitted optionals", R"({"id":"a","label":"b","kind":"c","interactive":false,"requires_elevation":true})", ""},
        {"eight keys with nulls",
         R"({"id":"a","label":"b","kind":"c","command":null,"interactive":false,"requires_elevation":true,)"
         R"("retry_after_ms":null,"message":null})",
         ""},
        {"array form", R"(["a","b","c",null,false,true,null,null])", ""},
        {"short array", R"(["a","b","c",null,false,true,null])",
         "invalid length 7, expected struct RepairAction with 8 elements"},
        {"missing interactive", R"({"id":"a","label":"b","kind":"c","requires_elevation":true})",
         "missing field `interactive`"},
        {"duplicate id", R"({"id":"a","id":"a","label":"b","kind":"c","interactive":false,"requires_elevation":true})",
         "duplicate field `id`"},
        {"string", R"("a")", "invalid type: string \"a\", expected struct RepairAction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const auto error = test::error_of([&] {
            common::json::TextReader reader(c.text);
            const auto action = deserialize_repair_action(reader);
            reader.end();
            if (c.text != "null") {
                ASSERT_TRUE(action);
                EXPECT_EQ(action->id, "a");
                EXPECT_FALSE(action->command);
                EXPECT_TRUE(action->requires_elevation);
            }
        });
        if (c.error.empty()) {
            EXPECT_EQ(error, "no error");
        }
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace kestovarn::daemon
