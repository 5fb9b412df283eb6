#include "service/install_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kestovarn::service {
namespace {

using nlohmann::json;

TEST(InstallLog, ReportFollowsTheLatestEventAndTheLastHealthCheck) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::tuple<const char*, const char*, const char*, std::optional<std::string_view>>> events;
        bool ok;
        const char* state;
        json health;
    };
    const Case cases[] = {
        {"healthy",
         {{"running", "prepare", "preparing elevated daemon install", std::nullopt},
          {"running", "health_check", "waiting for daemon control endpoint health", std::nullopt},
          {"healthy", "healthy", "daemon installed and control endpoint is healthy", std::nullopt}},
         true, "healthy", json{{"state", "passed"}, {"message", "daemon installed and control endpoint is healthy"}}},
        {"health check failed",
         {{"running", "health_check", "waiting for daemon control endpoint health", std::nullopt},
          {"failed", "health_check", "timed out", "daemon_unavailable"}},
         false, "failed", json{{"state", "failed"}, {"message", "timed out"}, {"blocker", "daemon_unavailable"}}},
        {"install failed before the health check",
         {{"running", "prepare", "p", std::nullopt}, {"failed", "install_service", "no root", "requires_elevation"}}, false,
         "failed", json{{"state", "unknown"}}},
        {"still waiting",
         {{"running", "health_check", "waiting for daemon control endpoint health", std::nullopt}}, false, "running",
         json{{"state", "running"}, {"message", "waiting for daemon control endpoint health"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto path = std::filesystem::path(dir / ("sub" + std::to_string(n++))) / "log.jsonl";
        for (const auto& [state, phase, message, blocker] : c.events)
            append_install_event(path, "install-1-2", state, phase, message, blocker);
        auto report = build_install_report(path);
        EXPECT_EQ(report["ok"], c.ok) << c.name;
        EXPECT_EQ(report["state"], c.state) << c.name;
        EXPECT_EQ(report["health_check"], c.health) << c.name;
        EXPECT_EQ(report["events"].size(), c.events.size()) << c.name;
        EXPECT_EQ(report["install_id"], "install-1-2") << c.name;
    }
    auto failed = build_install_report(std::filesystem::path(dir / "sub1") / "log.jsonl");
    EXPECT_EQ(failed["repair_action"]["id"], "install_daemon");
}

TEST(InstallLog, SkipsBrokenLinesAndReportsAMissingLogAsUnknown) {
    test::TempDir dir;
    auto missing = build_install_report(dir / "none.jsonl");
    EXPECT_EQ(missing["state"], "unknown");
    EXPECT_EQ(missing["phase"], "unknown");
    EXPECT_EQ(missing["message"], "install worker did not write a structured event");
    EXPECT_EQ(missing["install_id"], nullptr);
    EXPECT_EQ(missing["events"], json::array());
    EXPECT_EQ(missing["ok"], false);

    std::ofstream(dir / "mixed.jsonl") << "{\"state\":\"running\",\"phase\":\"prepare\"}\r\nnot json\n\n7\n";
    auto mixed = build_install_report(dir / "mixed.jsonl");
    EXPECT_EQ(mixed["events"].size(), 2u);
    EXPECT_EQ(mixed["state"], "unknown");
    EXPECT_EQ(mixed["message"], nullptr);
}

TEST(InstallLog, EventsCarryTheCatalogueActionOnlyWithABlocker) {
    test::TempDir dir;
    auto with = append_install_event(dir / "a.jsonl", "id", "failed", "x", "m", "no_such_class");
    EXPECT_TRUE(with.contains("repair_action"));
    EXPECT_EQ(with["repair_action"], nullptr);
    auto without = append_install_event(dir / "a.jsonl", "id", "running", "x", "m", std::nullopt);
    EXPECT_FALSE(without.contains("repair_action"));
    EXPECT_FALSE(without.contains("blocker"));
    const auto text = test::read_file(dir / "a.jsonl");
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact lines";
}

TEST(InstallLog, RefusesALinkPlantedInTheSharedDirectory) {
    test::TempDir dir;
    std::ofstream(dir / "victim") << "keep\n";
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "sym.jsonl").c_str()), 0);
    ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "hard.jsonl").c_str()), 0);
    for (const char* name : {"sym.jsonl", "hard.jsonl"}) {
        EXPECT_THROW(append_install_event(dir / name, "id", "running", "prepare", "m", std::nullopt), std::exception) << name;
        EXPECT_THROW(prepare_install_log(dir / name), std::exception) << name;
    }
    EXPECT_EQ(test::read_file(dir / "victim"), "keep\n");
    prepare_install_log(dir / "fresh.jsonl");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(StatusDetail, CollapsesBlanksAndCutsLongTexts) {
    json reply = {{"ok", false}, {"code", "unauthorized"}, {"message", std::string(300, 'm')},
                  {"error", " a \t\n b "}, {"state", ""}, {"health", json::array()}, {"n", 3}};
    std::vector<std::string> details;
    for (const char* key : {"ok", "code", "message", "error", "state", "health", "n", "absent"})
        append_status_detail(details, reply, key);
    ASSERT_EQ(details.size(), 5u);
    EXPECT_EQ(details[0], "ok=false");
    EXPECT_EQ(details[1], "code=unauthorized");
    EXPECT_EQ(details[2], "message=" + std::string(160, 'm') + "...");
    EXPECT_EQ(details[3], "error= a b ");
    EXPECT_EQ(details[4], "n=3");
    EXPECT_EQ(install_health_timeout_error(std::nullopt),
              "daemon health check timed out after install; no status response observed");
    EXPECT_EQ(install_health_timeout_error("x"), "daemon health check timed out after install; last observation: x");
}

}  // namespace
}  // namespace kestovarn::service
