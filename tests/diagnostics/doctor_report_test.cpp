#include "diagnostics/doctor_report.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "diagnostics/doctor.hpp"
#include "support/process.hpp"

namespace kestovarn::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const std::string& path, const std::string& text, int age_secs) {
    std::ofstream(path, std::ios::binary) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
}

TEST(InstallLogs, NewestThreeMatchingLogsWithTheirLastEightLines) {
    test::TempDir dir;
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
    write(dir / "kestovarn-daemon-install-a.jsonl", ten, 10);
    write(dir / "kestovarn-daemon-install-b.jsonl", "one\r\ntwo\r\nthree", 20);
    write(dir / "kestovarn-daemon-install-c.jsonl", "", 30);
    write(dir / "kestovarn-daemon-install-d.jsonl", "old\n", 40);
    write(dir / "kestovarn-daemon-install-e.jsonl", "older\n", 50);
    write(dir / "kestovarn-daemon-install-x.json", "wrong suffix\n", 1);
    write(dir / "kestovarn-daemon-install.jsonl", "no dash\n", 1);
    const auto logs = recent_install_logs(dir.path());
    ASSERT_EQ(logs.size(), 3u) << logs.dump();
    EXPECT_EQ(logs[0], (json{{"path", dir / "kestovarn-daemon-install-a.jsonl"},
                             {"tail", "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10"}}));
    EXPECT_EQ(logs[1]["tail"], "one\ntwo\nthree");
    EXPECT_EQ(logs[2]["tail"], "");
    EXPECT_EQ(recent_install_logs(dir / "missing"), json::array());
}

TEST(InstallLogs, ADirectoryOrAPlantedLinkIsListedWithAnEmptyTail) {
    test::TempDir dir;
    write(dir / "config.toml", "token = \"do-not-copy\"\n", 0);
    fs::create_symlink(dir / "config.toml", dir / "kestovarn-daemon-install-link.jsonl");
    fs::create_directory(dir / "kestovarn-daemon-install-dir.jsonl");
    ::mkfifo((dir / "kestovarn-daemon-install-fifo.jsonl").c_str(), 0600);
    const auto logs = recent_install_logs(dir.path());
    ASSERT_EQ(logs.size(), 3u);
    for (const auto& log : logs) EXPECT_EQ(log["tail"], "") << log["path"];
    EXPECT_EQ(install_log_tail(dir / "config.toml"), "token = \"do-not-copy\"");
    write(dir / "bad.jsonl", "\xff\xfe\n", 0);
    EXPECT_EQ(install_log_tail(dir / "bad.jsonl"), "");
}

TEST(InstallLogs, OnlyTheLast64KiBAreReadAndTheirPartialFirstLineIsDropped) {
    struct Case {
        const char* name;
        std::string text;
        std::string tail;
    };
    const std::vector<Case> cases = {
        // 64 KiB exactly: read from its beginning, so its first line is whole and kept.
        {"whole", std::string(install_log_tail_window - 6, 'a') + "\nlast\n", std::string(install_log_tail_window - 6, 'a') + "\nlast"},
        // Bad UTF-8 before the window, and in the window's partial first line: neither counts.
        {"cut", "\xff\n" + std::string(install_log_tail_window - 3, '\xC3') + "\nend\n", "end"},
        // A window without any line feed has no whole line.
        {"endless", "\n" + std::string(install_log_tail_window + 10, 'z'), ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(dir / c.name, c.text, 0);
        EXPECT_EQ(install_log_tail(dir / c.name), c.tail);
    }
}

TEST(PeerReport, TheDaemonsRecordAndTheRoutesThatMentionTheTarget) {
    const json status = {
        {"peer_store",
         {json::object(), {{"target", "dev"}, {"service_manager", ""}, {"token", "t1"}}, {{"target", "dev"}, {"n", 2}}}},
        {"routes", {{{"id", "r-dev"}}, {{"id", "r-other"}, {"peer", "lab"}}, {{"auth_token", "dev"}}}}};
    config::ConfigFile config;
    const auto sections = doctor_report_sections(config, status, "dev");
    EXPECT_EQ(sections["target"], "dev");
    EXPECT_EQ(sections["config_peer"], nullptr);
    EXPECT_EQ(sections["daemon_peer"], (json{{"target", "dev"}, {"service_manager", ""}, {"token", "<redacted>"}}));
    // Matched in the route's JSON text, keys and values alike; the match is then redacted.
    EXPECT_EQ(sections["route_decisions"], (json{{{"id", "r-dev"}}, {{"auth_token", "<redacted>"}}}));
    EXPECT_EQ(sections["dependency_report"][0]["state"], "recorded");
    EXPECT_EQ(sections["dependency_report"][1]["state"], "");
    // A short target keeps every route whose text happens to contain it.
    EXPECT_EQ(doctor_report_sections(config, status, "b")["route_decisions"],
              (json{{{"id", "r-other"}, {"peer", "lab"}}}));
    const auto none = doctor_report_sections(config, std::nullopt, "dev");
    EXPECT_EQ(none["daemon_peer"], nullptr);
    EXPECT_EQ(none["route_decisions"], json::array());
    EXPECT_EQ(none["dependency_report"][0]["state"], "not_recorded");
    EXPECT_EQ(none["dependency_report"][1]["state"], "unknown");
    EXPECT_FALSE(none["dependency_report"][0].contains("blocker"));
}

TEST(PeerReport, TheConfigurationRecordKeepsFingerprintsAndHidesTheToken) {
    config::ConfigFile config;
    auto& peer = config.peers["dev"];
    peer.node_id = "kvn-dev";
    peer.token = "peer-secret";
    peer.token_metadata = config::TokenMetadata{5, std::nullopt, "peer-control-transport", std::nullopt, 1};
    peer.tls_server_cert_fingerprint = "sha256:aa";
    peer.os_user = "dev";
    peer.transport = config::SocketAddr::v4({127, 0, 0, 1}, 19080);
    const auto record = doctor_report_sections(config, std::nullopt, "dev")["config_peer"];
    EXPECT_EQ(record["node_id"], "kvn-dev");
    EXPECT_EQ(record["auth"]["token"], "<redacted>");
    EXPECT_EQ(record["auth"]["token_metadata"], "<redacted>");
    EXPECT_EQ(record["auth"]["tls_server_cert_fingerprint"], "sha256:aa");
    EXPECT_EQ(record["auth"]["tls_client_ca_fingerprint"], nullptr);
    EXPECT_EQ(record["transport"], "127.0.0.1:19080");
    EXPECT_EQ(record["transport_protocols"], json({"plain-tcp"}));
    EXPECT_FALSE(record.contains("os_user"));
    EXPECT_EQ(record.dump().find("peer-secret"), std::string::npos);
}

TEST(DoctorOutput, OkOnlyFromABooleanOkAndSectionsCopiedFromTheReport) {
    const json report = {{"dependencies", {1, 2}}, {"peer_report", {{"target", "t"}}}};
    struct Case {
        json status;
        bool ok;
    };
    for (const auto& c : {Case{{{"ok", true}, {"token", "x"}}, true}, Case{{{"ok", "true"}}, false},
                          Case{{{"kind", "status"}}, false}, Case{json::array(), false}}) {
        const auto out = doctor_output(c.status, report, std::nullopt);
        EXPECT_EQ(out["ok"], c.ok) << c.status;
        EXPECT_EQ(out["kind"], "daemon_doctor");
        EXPECT_EQ(out["target"], nullptr);
    }
    const auto out = doctor_output({{"ok", true}, {"token", "x"}}, report, "t");
    EXPECT_EQ(out["status"]["token"], "<redacted>");
    EXPECT_EQ(out["dependencies"], report["dependencies"]);
    EXPECT_EQ(out["peer_report"], report["peer_report"]);
    const auto bare = doctor_output({{"ok", true}}, json::object(), "t");
    EXPECT_EQ(bare["dependencies"], json::array());
    EXPECT_EQ(bare["peer_report"], nullptr);
}

TEST(DoctorReport, WithoutAStatusTheDaemonControlEntryIsBlocked) {
    config::ConfigFile config;
    const auto report = build_doctor_report(config, std::nullopt);
    EXPECT_EQ(report["schema"], "kestovarn_doctor_report.v1");
    EXPECT_EQ(report["version"], "0.1.2");
    EXPECT_EQ(report["os"], "linux");
    EXPECT_EQ(report["arch"], "x86_64");
    EXPECT_EQ(report["daemon_status"], nullptr);
    EXPECT_GT(report["generated_at_unix"].get<std::uint64_t>(), 0u);
    ASSERT_EQ(report["dependencies"].size(), 10u);
    EXPECT_EQ(report["dependencies"][0]["state"], "blocked");
    EXPECT_EQ(report["dependencies"][0]["repair_action"]["id"], "install_daemon");
    EXPECT_FALSE(report.contains("peer_report"));
}

}  // namespace
}  // namespace kestovarn::diagnostics
