// The daemon client commands as a user meets them: real processes against a real daemon,
// a daemon that is down, a socket that stays silent, a socket another user owns, and a
// daemon that wants a token.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"
#include "support/labels.hpp"
#include "support/staging.hpp"
#include "support/temporary_user.hpp"

namespace kestovarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

RunResult client(std::vector<std::string> args, std::map<std::string, std::string> env,
                 std::chrono::milliseconds limit = 40s) {
    args.insert(args.begin(), KVN_BINARY);
    return run(args, limit, {}, std::move(env));
}

bool one_line(const std::string& text) {
    return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

json parsed(const RunResult& r) { return json::parse(r.out, nullptr, false); }

TEST(DaemonClients, WithTheDaemonDownEachClientPrintsItsReportAndSucceeds) {
    TempDir dir;
    const auto home = dir / "home";
    fs::create_directories(home);
    std::ofstream(dir / "kvn-new") << "x";
    const auto dead = "unix://" + dir / "no-daemon.sock";
    const std::map<std::string, std::string> env = {{"KESTOVARN_HOME", home}};
    struct Case {
        std::vector<std::string> args;
        std::string kind;
        json expected;  // members the report must hold besides the common ones
    };
    const Case cases[] = {
        {{"events", "--endpoint", dead, "--json"}, "daemon_events",
         {{"code", "daemon_unavailable"}, {"job", nullptr}, {"events", json::array()}}},
        {{"events", "--job", "self-update:pending", "--endpoint", dead, "--json"}, "daemon_events",
         {{"job", "self-update:pending"}}},
        {{"doctor", "--endpoint", dead, "--json"}, "daemon_doctor", {{"version", "0.1.2"}, {"requires_elevation", true}}},
        {{"vscode", "diagnose", "--endpoint", dead, "--json"}, "daemon_doctor", {{"target", nullptr}}},
        {{"daemon", "--json", "update"}, "daemon_update", {{"source", nullptr}, {"requires_daemon", true}}},
        {{"daemon", "--json", "status"}, "daemon_status",
         {{"code", "daemon_unavailable"}, {"health", "unavailable"}, {"target", nullptr}, {"requires_elevation", true}}},
        {{"daemon", "--json", "update", "--source", dir / "kvn-new"}, "daemon_update",
         {{"source", fs::canonical(dir / "kvn-new").string()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const auto r = client(c.args, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(one_line(r.out)) << r.out;
        const auto report = parsed(r);
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["ok"], false);
        EXPECT_EQ(report["kind"], c.kind);
        EXPECT_EQ(report["blocker"], "daemon_unavailable");
        EXPECT_EQ(report["next_action"], "kestovarn daemon install --scope system --elevate");
        EXPECT_EQ(report["repair_action"]["id"], "install_daemon");
        EXPECT_TRUE(report["error"].get<std::string>().starts_with("failed to connect unix control socket"))
            << report["error"];
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(report[key], value) << key;
    }
    // Without --json the same report is indented by two spaces.
    const auto pretty = client({"events", "--endpoint", dead}, env);
    EXPECT_EQ(pretty.exit_code, 0);
    EXPECT_TRUE(pretty.out.starts_with("{\n  \"blocker\": \"daemon_unavailable\",\n")) << pretty.out;
    // The doctor report still probes this machine.
    const auto doctor = parsed(client({"doctor", "--report", "--endpoint", dead, "--json"}, env));
    EXPECT_EQ(doctor["dependencies"].size(), 10u);
    EXPECT_EQ(doctor["checks"][0]["name"], "daemon_control");
    EXPECT_EQ(doctor["report"]["schema"], "kestovarn_doctor_report.v1");
    EXPECT_FALSE(doctor.contains("peer_report"));
}

// Any local user may plant an install log in the shared temporary directory.
TEST(DaemonClients, TheReportReadsOnlyTheEndOfAHugePlantedInstallLog) {
    TempDir dir;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path planted =
        fs::path(tmp && *tmp ? tmp : "/tmp") / ("kestovarn-daemon-install-planted-" + std::to_string(::getpid()) + ".jsonl");
    struct Removed {
        fs::path path;
        ~Removed() { ::unlink(path.c_str()); }
    } removed{planted};
    std::string end = "\xC3 cut inside a character\n";  // not UTF-8, in the partial first line of the window
    for (int i = 1; i <= 10; ++i) end += "{\"line\":" + std::to_string(i) + "}\n";
    {
        std::ofstream out(planted, std::ios::binary);
        ASSERT_TRUE(out) << planted;
        out.seekp(20 << 20);  // a sparse hole of 20 MiB before the end
        out << end;
    }
    // Newest of all, so it is among the three reported.
    fs::last_write_time(planted, fs::file_time_type::clock::now() + std::chrono::hours(1));

    fs::create_directories(dir / "home");
    const auto r = client({"doctor", "--report", "--endpoint", "unix://" + dir / "no-daemon.sock", "--json"},
                          {{"KESTOVARN_HOME", dir / "home"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(r.out.size(), 1u << 20);
    const auto report = parsed(r);
    ASSERT_TRUE(report.is_object()) << r.out.substr(0, 2000);
    const auto& logs = report["report"]["recent_install_logs"];
    ASSERT_FALSE(logs.empty()) << logs.dump();
    EXPECT_EQ(logs[0]["path"], planted.string());
    std::string tail;
    for (int i = 3; i <= 10; ++i) tail += (i > 3 ? "\n" : "") + std::string("{\"line\":") + std::to_string(i) + "}";
    EXPECT_EQ(logs[0]["tail"], tail);
}

TEST(DaemonClients, AnUnresolvableUpdateSourceFailsBeforeAnyConnection) {
    TempDir dir;
    Daemon d(dir, "upd");
    ASSERT_TRUE(d.ready()) << d.log();
    const auto r = client({"daemon", "update", "--source", "missing-kvn"}, {{"KESTOVARN_HOME", d.home()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: failed to resolve update source missing-kvn"), std::string::npos) << r.err;
    // The daemon never heard of an update.
    EXPECT_EQ(d.control_json({"jobs"})["jobs"], json::array());
    // `daemon status` asks the default endpoint and prints the status as the daemon wrote it.
    const auto status = client({"daemon", "--json", "status"}, {{"KESTOVARN_HOME", d.home()}});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_TRUE(status.out.starts_with("{\n  ")) << status.out;
    EXPECT_EQ(parsed(status)["name"], "upd");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// A socket that completes the connection and never answers.
TEST(DaemonClients, ASilentDaemonEndsInTheUnavailableReportAfterTheReadLimit) {
    TempDir dir;
    const auto path = dir / "silent.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const auto r = client({"events", "--endpoint", "unix://" + path, "--json"}, {{"KESTOVARN_HOME", dir / "home"}}, 60s);
    ::close(fd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto report = parsed(r);
    EXPECT_EQ(report["error"], "timed out reading control response");
    EXPECT_EQ(report["blocker"], "daemon_unavailable");
}

// A control socket that reads each request line, writes `answer` (maybe nothing) and closes,
// as a daemon that dies or refuses mid-request does.
class AnsweringSocket {
public:
    AnsweringSocket(const std::string& path, std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringSocket() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    int served() const { return served_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) != 1) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            timeval limit{10, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char byte = 0;
            while (::recv(conn, &byte, 1, 0) == 1 && byte != '\n') {
            }
            if (!answer_.empty()) ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(conn);
            ++served_;
        }
    }

    std::string answer_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// A connection that ends without a byte of answer is no answer: every client prints its
// daemon-unavailable report naming that, and an answer that does arrive is printed.
TEST(DaemonClients, ASocketThatClosesWithoutAnsweringIsAnUnavailableDaemon) {
    TempDir dir;
    const auto home = dir / "home";
    fs::create_directories(home);
    std::ofstream(dir / "kvn-new") << "x";
    const auto endpoint = "unix://" + home + "/control.sock";  // also the default endpoint
    const std::map<std::string, std::string> env = {{"KESTOVARN_HOME", home}};
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"status", "--endpoint", endpoint, "--json"}, "daemon_status"},
        {{"events", "--endpoint", endpoint, "--json"}, "daemon_events"},
        {{"doctor", "--endpoint", endpoint, "--json"}, "daemon_doctor"},
        {{"daemon", "--json", "update", "--source", dir / "kvn-new"}, "daemon_update"},
        {{"daemon", "--json", "status"}, "daemon_status"},
        {{"down", "--route-id", "r1", "--endpoint", endpoint, "--json"}, "proxy_session_down"},
    };
    {
        AnsweringSocket silent(home + "/control.sock", "");
        ASSERT_TRUE(silent.bound());
        for (const auto& [args, kind] : cases) {
            SCOPED_TRACE(args.front() + " " + args[1]);
            const auto r = client(args, env);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_TRUE(one_line(r.out)) << r.out;
            const auto report = parsed(r);
            EXPECT_EQ(report["kind"], kind) << r.out;
            EXPECT_EQ(report["ok"], false);
            EXPECT_EQ(report["blocker"], "daemon_unavailable");
            EXPECT_EQ(report["error"], "daemon closed the connection without answering");
        }
        EXPECT_EQ(silent.served(), static_cast<int>(cases.size()));
    }
    fs::remove(home + "/control.sock");
    AnsweringSocket plain(home + "/control.sock", "not json, no line feed");
    ASSERT_TRUE(plain.bound());
    for (const auto& [args, kind] : cases) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        const auto r = client(args, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "not json, no line feed");
    }
}

// Root ignores file modes, so the refused socket is met by an unprivileged user.
KVN_CASE_LABELS(DaemonClients, ASocketOfAnotherUserGivesTheAccessGuidance, "root");
TEST(DaemonClients, ASocketOfAnotherUserGivesTheAccessGuidance) {
    KVN_NEEDS_ROOT("to add a user");
    const TemporaryUser other_user("diag");
    const std::string& user = other_user.name();
    Staging dir;
    const auto program = dir.program();
    Daemon d(dir, "acl");
    ASSERT_TRUE(d.ready()) << d.log();
    fs::permissions(d.home(), fs::perms::all);
    auto as_user = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"runuser", "-u", user, "--", program};
        argv.insert(argv.end(), args.begin(), args.end());
        // The daemon's own home: its default endpoint is the refused socket.
        return run(argv, 40s, {}, {{"KESTOVARN_HOME", d.home()}});
    };
    const auto events = as_user({"events", "--endpoint", d.endpoint(), "--json"});
    EXPECT_EQ(events.exit_code, 0) << events.err;
    const auto report = parsed(events);
    EXPECT_EQ(report["code"], "daemon_pipe_access_denied");
    EXPECT_EQ(report["blocker"], "daemon_pipe_access_denied");
    EXPECT_EQ(report["message"], "kestovarn daemon pipe denied this user");
    EXPECT_EQ(report["requires_elevation"], true);
    EXPECT_EQ(report["repair_action"]["id"], "repair_daemon_acl");
    EXPECT_EQ(report["job"], nullptr);

    const auto update = parsed(as_user({"daemon", "--json", "update"}));
    EXPECT_EQ(update["blocker"], "daemon_pipe_access_denied");
    EXPECT_EQ(update["job"]["state"], "blocked");
    EXPECT_EQ(update["job"]["phase"], "daemon_pipe_access_denied");
    EXPECT_EQ(update["job"]["repair_action"]["id"], "repair_daemon_acl");
    EXPECT_EQ(update["job"]["message"], "daemon pipe denied this user; reinstall or restart daemon to repair pipe ACL");

    const auto doctor = parsed(as_user({"doctor", "--endpoint", d.endpoint(), "--json"}));
    EXPECT_EQ(doctor["blocker"], "daemon_pipe_access_denied");
    EXPECT_EQ(doctor["repair_action"]["id"], "repair_daemon_acl");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(DaemonClients, ARefusedTokenIsRewrittenIntoRepairGuidance) {
    TempDir dir;
    Daemon d(dir, "tok", {}, "[daemon]\ntoken = \"s3cret-token-27\"\n");
    ASSERT_TRUE(d.ready()) << d.log();
    const std::map<std::string, std::string> env = {{"KESTOVARN_HOME", dir / "client-home"}};
    struct Case {
        std::vector<std::string> token_args;
        std::string failure_class;
    };
    for (const auto& c : {Case{{}, "node_control_token_required"}, Case{{"--token", "wrong"}, "invalid_node_control_token"}}) {
        auto args = std::vector<std::string>{"events", "--endpoint", d.endpoint(), "--json"};
        args.insert(args.end(), c.token_args.begin(), c.token_args.end());
        const auto r = client(args, env);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(one_line(r.out)) << r.out;
        const auto report = parsed(r);
        EXPECT_EQ(report["code"], c.failure_class);
        EXPECT_EQ(report["blocker"], c.failure_class);
        EXPECT_EQ(report["message"], "kestovarn daemon configuration is stale and needs repair");
        EXPECT_EQ(report["repair_action"]["id"], "reinstall_stale_daemon");
        EXPECT_EQ(report["ok"], false);
        EXPECT_EQ(report["api_version"], 1);
    }
    // The right token: events answers are reprinted (one line with --json) ...
    const auto events = client({"events", "--endpoint", d.endpoint(), "--token", "s3cret-token-27", "--json"}, env);
    EXPECT_TRUE(one_line(events.out)) << events.out;
    EXPECT_EQ(parsed(events)["kind"], "job_events");
    // ... while doctor prints the daemon's status as the daemon wrote it.
    const auto doctor = client({"doctor", "--endpoint", d.endpoint(), "--token", "s3cret-token-27", "--json"}, env);
    EXPECT_TRUE(doctor.out.starts_with("{\n  ")) << doctor.out;
    EXPECT_EQ(parsed(doctor)["ok"], true);
    // With --report a refusal is not rewritten: it is the status inside the doctor output.
    const auto report = parsed(client({"doctor", "--report", "--endpoint", d.endpoint(), "--json"}, env));
    EXPECT_EQ(report["kind"], "daemon_doctor");
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["status"]["code"], "unauthorized");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(DaemonClients, TheDoctorReportCarriesProbesLogsAndOnePeerWithoutASecret) {
    TempDir dir;
    const std::string config =
        "[daemon]\ntoken = \"daemon-secret-27\"\n\n"
        "[peers.lab]\nnode_id = \"kvn-lab\"\ntoken = \"peer-secret-27\"\n"
        "tls_server_cert_fingerprint = \"sha256:aa\"\ntransport = \"127.0.0.1:19080\"\n\n"
        "[peers.lab.token_metadata]\ncreated_at_unix = 5\nscope = \"peer-control-transport\"\ngeneration = 1\n";
    Daemon d(dir, "doc", {}, config);
    ASSERT_TRUE(d.ready()) << d.log();
    const auto tmp = dir / "tmp";
    fs::create_directories(tmp);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 5; ++i) {
        const auto path = tmp + "/kestovarn-daemon-install-" + std::to_string(i) + ".jsonl";
        std::ofstream(path) << "{\"log\":" << i << "}\n";
        fs::last_write_time(path, now - std::chrono::minutes(10 * (i + 1)));
    }
    // A link planted in the shared temporary directory, pointing at the token file.
    fs::create_symlink(d.home() + "/config.toml", tmp + "/kestovarn-daemon-install-planted.jsonl");
    fs::last_write_time(d.home() + "/config.toml", now);
    const auto r = client({"doctor", "--report", "--target", "lab", "--endpoint", d.endpoint(), "--json"},
                          {{"KESTOVARN_HOME", d.home()}, {"TMPDIR", tmp}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(one_line(r.out));
    for (const char* secret : {"daemon-secret-27", "peer-secret-27"}) EXPECT_EQ(r.out.find(secret), std::string::npos);
    const auto out = parsed(r);
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["kind"], "daemon_doctor");
    EXPECT_EQ(out["target"], "lab");
    EXPECT_EQ(out["dependencies"].size(), 10u);
    EXPECT_EQ(out["dependencies"][0]["state"], "ok");
    const auto& logs = out["report"]["recent_install_logs"];
    ASSERT_EQ(logs.size(), 3u) << logs.dump();
    EXPECT_EQ(logs[0], (json{{"path", tmp + "/kestovarn-daemon-install-planted.jsonl"}, {"tail", ""}}));
    EXPECT_EQ(logs[1]["tail"], "{\"log\":0}");
    EXPECT_EQ(logs[2]["tail"], "{\"log\":1}");
    const auto& peer = out["peer_report"];
    EXPECT_EQ(peer, out["report"]["peer_report"]);
    EXPECT_EQ(peer["config_peer"]["node_id"], "kvn-lab");
    EXPECT_EQ(peer["config_peer"]["auth"]["token"], "<redacted>");
    EXPECT_EQ(peer["config_peer"]["auth"]["token_metadata"], "<redacted>");
    EXPECT_EQ(peer["config_peer"]["auth"]["tls_server_cert_fingerprint"], "sha256:aa");
    EXPECT_EQ(peer["dependency_report"].size(), 2u);
    EXPECT_EQ(out["status"]["ok"], true);
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(DaemonClients, TheDependencyProbesSeeThisMachine) {
    TempDir dir;
    const auto home = dir / "home";
    fs::create_directories(home);
    const auto dead = "unix://" + dir / "none.sock";
    auto entry = [&](std::map<std::string, std::string> env, const std::string& name, bool clear_agent = false) {
        env.try_emplace("KESTOVARN_HOME", home);
        std::vector<std::string> argv = {KVN_BINARY, "doctor", "--endpoint", dead, "--json"};
        // The environment of the run: `env -u` takes the agent away entirely.
        if (clear_agent) argv.insert(argv.begin(), {"env", "-u", "SSH_AUTH_SOCK"});
        const auto out = json::parse(run(argv, 40s, {}, env).out, nullptr, false);
        for (const auto& e : out["dependencies"])
            if (e["name"] == name) return e;
        return json();
    };
    EXPECT_EQ(entry({{"SSH_AUTH_SOCK", "/run/agent.sock"}}, "ssh_agent")["state"], "available");
    EXPECT_EQ(entry({{"SSH_AUTH_SOCK", ""}}, "ssh_agent")["state"], "available");
    EXPECT_EQ(entry({}, "ssh_agent", true)["state"], "not_detected");
    EXPECT_EQ(entry({{"PATH", "/nonexistent"}}, "system_service_manager")["state"], "not_available");
    EXPECT_EQ(entry({{"PATH", "/usr/bin:/bin"}}, "system_service_manager")["state"], "ok");
    const auto present = entry({}, "daemon_install_dir");
    EXPECT_EQ(present["state"], "ok");
    EXPECT_EQ(present["message"], home);
    const auto absent = entry({{"KESTOVARN_HOME", dir / "not-yet"}}, "daemon_install_dir");
    EXPECT_EQ(absent["state"], "not_created");
    EXPECT_EQ(absent["message"], dir / "not-yet");
    const auto unix_endpoint = entry({}, "private_control_endpoint");
    EXPECT_EQ(unix_endpoint["state"], "ok");
    std::ofstream(home + "/config.toml") << "[daemon]\ncontrol_endpoint = \"tcp://127.0.0.1:19999\"\n";
    const auto tcp = entry({}, "private_control_endpoint");
    EXPECT_EQ(tcp["state"], "blocked");
    EXPECT_EQ(tcp["message"], "tcp://127.0.0.1:19999");
    EXPECT_EQ(tcp["blocker"], "daemon_pipe_access_denied");
    EXPECT_EQ(tcp["repair_action"]["id"], "repair_daemon_acl");
}

}  // namespace
}  // namespace kestovarn::test
