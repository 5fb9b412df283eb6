#include "diagnostics/render.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "support/process.hpp"

namespace kestovarn::diagnostics {
namespace {

using nlohmann::json;

std::exception_ptr connect_error(boost::system::error_code code) {
    try {
        common::with_context("failed to connect unix control socket /run/kvn.sock",
                             [&] { common::throw_io_error(code); });
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::exception_ptr plain_error(std::string text) { return std::make_exception_ptr(common::Error(std::move(text))); }

TEST(PrintJson, CompactIsOneLineAndIndentedUsesTwoSpacesWithSortedKeys) {
    json value = {{"b", 1}, {"a", json::array()}, {"c", json::object()}, {"d", "é\"\n"}};
    EXPECT_EQ(json_output_text(true, value), "{\"a\":[],\"b\":1,\"c\":{},\"d\":\"é\\\"\\n\"}\n");
    EXPECT_EQ(json_output_text(false, json{{"n", 1}}), "{\n  \"n\": 1\n}\n");
    EXPECT_EQ(json_output_text(false, value), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": \"é\\\"\\n\"\n}\n");
    EXPECT_THROW(json_output_text(true, json("\xff")), json::exception);
}

TEST(TokenRefusal, RewritesOnlyUnauthorizedRepliesNamingATokenPhrase) {
    struct Case {
        std::string reply;
        std::optional<std::string> failure_class;
    };
    const Case cases[] = {
        {R"({"api_version":1,"ok":false,"code":"unauthorized","error":"node control token is required"})",
         "node_control_token_required"},
        {R"({"ok":false,"code":"unauthorized","error":"request refused: invalid node control token here"})",
         "invalid_node_control_token"},
        {R"({"code":"unauthorized","error":"invalid node control token; node control token is required"})",
         "node_control_token_required"},
        {R"({"code":"Unauthorized","error":"node control token is required"})", std::nullopt},
        {R"({"code":"unauthorized ","error":"node control token is required"})", std::nullopt},
        {R"({"code":"unauthorized","error":"something else"})", std::nullopt},
        {R"({"code":"unauthorized"})", std::nullopt},
        {R"({"code":"unauthorized","error":7})", std::nullopt},
        {R"(["unauthorized"])", std::nullopt},
        {"not json\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto rewritten = describe_node_token_error(c.reply);
        ASSERT_EQ(rewritten.has_value(), c.failure_class.has_value());
        if (!rewritten) continue;
        const auto original = json::parse(c.reply);
        EXPECT_EQ((*rewritten)["code"], *c.failure_class);
        EXPECT_EQ((*rewritten)["blocker"], *c.failure_class);
        EXPECT_EQ((*rewritten)["requires_elevation"], true);
        EXPECT_EQ((*rewritten)["message"], "kestovarn daemon configuration is stale and needs repair");
        EXPECT_EQ((*rewritten)["next_action"], "kestovarn daemon install --scope system --elevate");
        EXPECT_EQ((*rewritten)["repair_action"]["id"], "reinstall_stale_daemon");
        EXPECT_EQ((*rewritten)["error"], original["error"]);
        EXPECT_EQ(rewritten->value("api_version", json()), original.value("api_version", json()));
    }
}

TEST(ControlError, PermissionDeniedAnywhereInTheChainGivesTheAccessGuidance) {
    json report = {{"blocker", "daemon_unavailable"},
                   {"job", {{"state", "blocked"}, {"phase", "daemon_unavailable"}, {"blocker", "daemon_unavailable"}}}};
    describe_control_error(report, connect_error(boost::system::errc::make_error_code(boost::system::errc::permission_denied)));
    describe_job_status(report);
    EXPECT_EQ(report["error"], "failed to connect unix control socket /run/kvn.sock");
    EXPECT_EQ(report["code"], "daemon_pipe_access_denied");
    EXPECT_EQ(report["blocker"], "daemon_pipe_access_denied");
    EXPECT_EQ(report["message"], "kestovarn daemon pipe denied this user");
    EXPECT_EQ(report["retry_after_ms"], 1000);
    EXPECT_EQ(report["requires_elevation"], true);
    EXPECT_EQ(report["repair_action"]["id"], "repair_daemon_acl");
    EXPECT_EQ(report["job"]["state"], "blocked");
    EXPECT_EQ(report["job"]["phase"], "daemon_pipe_access_denied");
    EXPECT_EQ(report["job"]["blocker"], "daemon_pipe_access_denied");
    EXPECT_EQ(report["job"]["repair_action"]["id"], "repair_daemon_acl");
    EXPECT_EQ(report["job"]["message"], "daemon pipe denied this user; reinstall or restart daemon to repair pipe ACL");
}

TEST(ControlError, OtherFailuresOnlyRecordTheOutermostMessage) {
    struct Case {
        std::exception_ptr error;
        bool denied;
    };
    const Case cases[] = {
        {connect_error(boost::system::errc::make_error_code(boost::system::errc::connection_refused)), false},
        {plain_error("timed out reading control response"), false},
        {plain_error("CreateFile: Access is denied. (os error 5)"), true},
    };
    for (const auto& c : cases) {
        json report = {{"blocker", "daemon_unavailable"}, {"job", "j1"}};
        describe_control_error(report, c.error);
        EXPECT_EQ(report["error"], common::error_chain(c.error).front());
        EXPECT_EQ(report["blocker"], c.denied ? "daemon_pipe_access_denied" : "daemon_unavailable");
        EXPECT_EQ(report["job"], "j1");  // a job that is not an object is left alone
        EXPECT_EQ(report.contains("code"), c.denied);
    }
    json not_object = json::array();
    describe_control_error(not_object, plain_error("x"));
    EXPECT_EQ(not_object, json::array());
}

TEST(JobStatus, AttachesActionsByBlockerAndFallsBackToTheJobPhase) {
    json report = {{"blocker", "daemon_unavailable"}, {"job", {{"phase", "daemon_unavailable"}}}};
    describe_job_status(report);
    EXPECT_EQ(report["repair_action"]["id"], "install_daemon");
    EXPECT_EQ(report["job"]["repair_action"]["id"], "install_daemon");

    json by_blocker = {{"job", {{"blocker", "handoff_timeout"}, {"phase", "daemon_unavailable"}}}};
    describe_job_status(by_blocker);
    EXPECT_FALSE(by_blocker.contains("repair_action"));
    EXPECT_EQ(by_blocker["job"]["repair_action"]["id"], "retry_remote_handoff");

    json unknown = {{"blocker", "no_such_class"}, {"repair_action", "kept"}};
    describe_job_status(unknown);
    EXPECT_EQ(unknown["repair_action"], "kept");
}

TEST(UpdateSource, ResolvesToTheCanonicalPathOrFailsNamingThePathAsGiven) {
    test::TempDir dir;
    std::ofstream(dir / "kvn") << "x";
    std::filesystem::create_symlink(dir / "kvn", dir / "link");
    EXPECT_EQ(resolve_update_source(std::nullopt), std::nullopt);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto relative = resolve_update_source(std::filesystem::path("link"));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative, std::filesystem::canonical(dir / "kvn").string());
    try {
        resolve_update_source(std::filesystem::path("missing-kvn"));
        FAIL();
    } catch (const std::exception& e) {
        auto chain = common::error_chain(e);
        EXPECT_EQ(chain.front(), "failed to resolve update source missing-kvn");
        EXPECT_EQ(chain.back(), "No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace kestovarn::diagnostics
