// The service command as users run it: the built program against a private session bus
// with the stand-in manager (user scope), the real systemctl as fallback, and the machine
// as it is (no systemd) for the honest failures.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"
#include "protocol/transport_protocol.hpp"
#include "service/systemd.hpp"
#include "support/labels.hpp"
#include "support/systemd_fixture.hpp"

namespace kestovarn::test {
namespace {

using nlohmann::json;

json last_json_line(const std::string& out) {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return json();
    auto start = out.rfind('\n', end);
    return json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1), nullptr, false);
}

std::vector<std::string> unit_methods(const SystemdStandin& s) {
    std::vector<std::string> out;
    for (auto& m : s.methods())
        if (m != "Subscribe" && m != "LoadUnit" && m != "GetUnit") out.push_back(m);
    return out;
}

// One user's world: a home, a data directory, and the buses the commands are pointed at.
class ServiceWorld : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_ / "home";
        data_ = home_ + "/data";
        units_ = home_ + "/.config/systemd/user";
        std::filesystem::create_directories(data_);
    }

    void with_manager(std::vector<std::string> extra = {}) {
        session_.emplace(dir_.path(), "session");
        system_.emplace(dir_.path(), "system");
        extra.insert(extra.end(), {"--unit-dir", units_});
        manager_.emplace(dir_.path(), *session_, "user", extra);
        logind_.emplace(dir_.path(), *system_, "system", std::vector<std::string>{"--logind"});
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home_},
                {"KESTOVARN_HOME", data_},
                {"XDG_RUNTIME_DIR", dir_ / "runtime"},
                {"DBUS_SESSION_BUS_ADDRESS", session_ ? session_->address() : "unix:path=" + (dir_ / "no-session.sock")},
                {"DBUS_SYSTEM_BUS_ADDRESS", system_ ? system_->address() : "unix:path=" + (dir_ / "no-system.sock")}};
    }

    RunResult kvn(std::vector<std::string> args) {
        args.insert(args.begin(), KVN_BINARY);
        return run(args, 60s, {}, env());
    }

    std::string config_path() const { return data_ + "/config.toml"; }

    TempDir dir_;
    std::string home_, data_, units_;
    std::optional<PrivateBus> session_, system_;
    std::optional<SystemdStandin> manager_, logind_;
};

TEST_F(ServiceWorld, PrintShowsTheSummaryAndWritesNothing) {
    auto r = kvn({"service", "--scope", "user", "--token", "s3cret", "print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("kestovarn 0.1.2\nconfig: " + config_path() + "\nscope: User\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Linux user systemd service:\n[Unit]\n"), std::string::npos);
    EXPECT_NE(r.out.find("Environment=\"KESTOVARN_HOME=" + data_ + "\"\nExecStart='" + home_ + "/.local/bin/kestovarn'"),
              std::string::npos);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "no token on a command line";
    EXPECT_TRUE(std::filesystem::is_empty(data_));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.config"));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.local"));
}

// `service print` for a data directory whose path systemd has to be told about with care:
// the unit it shows is one systemd accepts, with the program present where it points.
TEST_F(ServiceWorld, PrintedUnitPassesVerifyForAnAwkwardDataDirectory) {
    data_ = home_ + "/it's 100% $HOME \"data\" caf\xc3\xa9";
    std::filesystem::create_directories(data_);
    auto r = kvn({"service", "--scope", "user", "--no-transport", "print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "Linux user systemd service:\n", tail = "WantedBy=default.target\n";
    const auto from = r.out.find(head);
    ASSERT_NE(from, std::string::npos) << r.out;
    const auto to = r.out.find(tail, from);
    ASSERT_NE(to, std::string::npos) << r.out;
    const auto unit = dir_ / "kestovarn.service";
    std::ofstream(unit) << r.out.substr(from + head.size(), to + tail.size() - from - head.size());
    std::filesystem::create_directories(home_ + "/.local/bin");
    std::filesystem::copy_file("/bin/true", home_ + "/.local/bin/kestovarn");
    const auto verdict = verify_unit(unit, dir_.path());
    EXPECT_TRUE(verdict.clean) << verdict.output << read_file(unit);
    EXPECT_EQ(standin_reading(unit)["env"]["KESTOVARN_HOME"], data_);
}

// A data directory no unit line can hold is refused before anything is saved or copied.
TEST_F(ServiceWorld, InstallRefusesAPathNoUnitCanHoldAndWritesNothing) {
    with_manager();
    data_ = home_ + "/da\tta";
    std::filesystem::create_directories(data_);
    for (const char* action : {"print", "install"}) {
        auto r = kvn({"service", "--scope", "user", action});
        EXPECT_NE(r.exit_code, 0) << action;
        EXPECT_NE(r.err.find("a unit file line cannot hold a control character"), std::string::npos) << action << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(data_));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.local/bin/kestovarn"));
    EXPECT_FALSE(std::filesystem::exists(units_ + "/kestovarn.service"));
    EXPECT_TRUE(unit_methods(*manager_).empty());
}

TEST_F(ServiceWorld, UserInstallGoesThroughDbusAndStatusReachesTheDaemon) {
    with_manager();
    auto r = kvn({"service", "--scope", "user", "--json", "install"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("saved daemon defaults to " + config_path() + "\n"), std::string::npos);
    auto report = last_json_line(r.out);
    EXPECT_EQ(report["ok"], true) << r.out;
    EXPECT_EQ(report["kind"], "daemon_install");
    EXPECT_EQ(report["lifecycle"]["operation"], "install");
    EXPECT_EQ(report["scope"], "user");
    EXPECT_EQ(unit_methods(*manager_), (std::vector<std::string>{"Reload", "EnableUnitFiles", "StartUnit"}));
    EXPECT_EQ(r.err.find("warning: systemd D-Bus"), std::string::npos) << r.err;

    const auto unit = read_file(units_ + "/kestovarn.service");
    const auto config = read_file(config_path());
    auto token_at = config.find("token = \"");
    ASSERT_NE(token_at, std::string::npos) << config;
    const auto token = config.substr(token_at + 9, 64);
    EXPECT_EQ(unit.find(token), std::string::npos) << "the token stays in config.toml";
    EXPECT_TRUE(std::filesystem::exists(home_ + "/.local/bin/kestovarn"));

    // The stand-in ran the unit's ExecStart=: the installed copy serves the control socket.
    ASSERT_TRUE(wait_for_path(data_ + "/control.sock")) << manager_->unit_log();
    json status;
    kestovarn::test::eventually(
        [&] {
            status = last_json_line(kvn({"service", "--scope", "user", "--json", "status"}).out);
            return status.is_object() && status["daemon"]["reachable"] == true;
        },
        5s);
    EXPECT_EQ(status["ok"], true) << status.dump();
    EXPECT_EQ(status["state"], "running_with_persistent_manager");
    EXPECT_EQ(status["next_action"], "reuse_default_daemon");
    EXPECT_EQ(status["platform"]["status"]["execution_backend"], "dbus");
    EXPECT_EQ(status["control"]["auth"]["token"], true);
    EXPECT_EQ(status["daemon"]["status"]["ok"], true) << "the saved token opens the daemon";
    EXPECT_EQ(status.dump().find(token), std::string::npos) << "no secret in the report";
    EXPECT_EQ(status["resolution"]["probe_chain"][1]["state"], "healthy") << status["resolution"]["probe_chain"][1].dump();

    // Installing again while the service runs the installed copy replaces that file (a
    // copy over a running program would fail with "Text file busy").
    auto again = kvn({"service", "--scope", "user", "install"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(std::filesystem::file_size(home_ + "/.local/bin/kestovarn"), std::filesystem::file_size(KVN_BINARY));

    // stop and uninstall print nothing; uninstall leaves config.toml and the program.
    auto stop = kvn({"daemon", "--scope", "user", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "");
    auto gone = kvn({"daemon", "--scope", "user", "uninstall"});
    EXPECT_EQ(gone.exit_code, 0) << gone.err;
    EXPECT_EQ(gone.out, "");
    EXPECT_FALSE(std::filesystem::exists(units_ + "/kestovarn.service"));
    EXPECT_EQ(read_file(config_path()), config) << "the second install kept the saved defaults";
    EXPECT_TRUE(std::filesystem::exists(home_ + "/.local/bin/kestovarn"));
    auto methods = unit_methods(*manager_);
    EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
              (std::vector<std::string>{"StopUnit", "DisableUnitFiles"}));
}

TEST_F(ServiceWorld, RefusedStartFallsBackToSystemctlAndPutsConfigBack) {
    with_manager({"--fail", "StartUnit=AccessDenied"});
    const std::string before = "# my own settings\n[daemon]\ntransport_listen = \"127.0.0.1:0\"   # keep\n";
    std::ofstream(config_path()) << before;
    auto r = kvn({"service", "--scope", "user", "--json", "install"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("warning: systemd D-Bus StartUnit failed: failed to call StartUnit for kestovarn.service; "
                         "falling back to systemctl\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rolled back daemon defaults in " + config_path() + " after service install failure\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("systemctl exited with status"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(config_path()), before);
    auto report = last_json_line(r.out);
    EXPECT_EQ(report["ok"], false) << r.out;
    EXPECT_EQ(report["state"], "failed");
    EXPECT_EQ(report["blocker"], "daemon_install_failed");
    EXPECT_EQ(report["health_check"], (json{{"status", "failed"}}));
    EXPECT_EQ(report["lifecycle"]["phase"], "failed");
}

// The peer protocols of the status are the words `config peers` and `doctor` print.
TEST_F(ServiceWorld, StatusPeerProtocolsAreTheRecordedOrDerivedWords) {
    std::ofstream(config_path()) << "[peers.derived]\ntransport = \"127.0.0.1:9\"\nquic_transport = \"127.0.0.1:9\"\n"
                                    "tls_transport = \"127.0.0.1:9\"\n\n[peers.recorded]\ntransport_protocols = [\"tls-tcp\"]\n";
    auto status = kvn({"service", "--scope", "user", "--json", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const auto peers = last_json_line(status.out)["health"]["peers"]["peers"];
    ASSERT_EQ(peers.size(), 2u) << status.out;
    EXPECT_EQ(peers[0]["alias"], "derived");
    EXPECT_EQ(peers[0]["protocols"], json::array({"quic", "tls-tcp", "plain-tcp"}));
    EXPECT_EQ(peers[1]["protocols"], json::array({"tls-tcp"}));
}

TEST_F(ServiceWorld, WithoutSystemdEveryActionFailsOrReportsHonestly) {
    auto install = kvn({"service", "--scope", "user", "install"});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_NE(install.err.find("falling back to systemctl"), std::string::npos) << install.err;
    EXPECT_FALSE(std::filesystem::exists(config_path())) << "the saved defaults were removed again";

    auto status = kvn({"service", "--scope", "user", "--json", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    auto report = last_json_line(status.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["state"], "unavailable");
    EXPECT_EQ(report["next_action"], "install_persistent_service_or_start_session_daemon");
    EXPECT_EQ(report["daemon"]["reachable"], false);
    EXPECT_EQ(report["platform"]["status"]["ok"], false);
    EXPECT_EQ(report["platform"]["status"]["args"][0], "--user");
    EXPECT_EQ(report["resolution"]["probe_chain"][1]["exists"], false);
    EXPECT_EQ(report["health"]["config"]["next_action"], "config-init");
    EXPECT_EQ(report["health"]["peers"]["error"], "config unavailable");

    for (const char* action : {"start", "stop"}) {
        auto r = kvn({"daemon", "--scope", "user", action});
        EXPECT_EQ(r.exit_code, 1) << action;
        EXPECT_NE(r.err.find("systemctl exited with status"), std::string::npos) << action << r.err;
    }
    auto uninstall = kvn({"daemon", "--scope", "user", "uninstall"});
    EXPECT_EQ(uninstall.exit_code, 0) << "a never installed unit is already gone: " << uninstall.err;

    // Root's system install would write the machine's unit directory: its own case below.
    if (::geteuid() != 0) {
        auto system = kvn({"service", "--scope", "system", "--json", "install"});
        EXPECT_EQ(system.exit_code, 1);
        EXPECT_EQ(last_json_line(system.out)["blocker"], "requires_elevation");
    }
}

// Root's system install on a machine without systemd writes its unit, then fails at the
// reload and reports the failure. The unit directory and /run/systemd are tmpfs of a
// private mount namespace: the machine's own stay as they are, and a systemd running on
// it is out of reach (systemctl finds no /run/systemd/system).
KVN_CASE_LABELS(ServiceWorld, RootSystemInstallWithoutSystemdFailsAtTheReload, "root");
TEST_F(ServiceWorld, RootSystemInstallWithoutSystemdFailsAtTheReload) {
    KVN_NEEDS_ROOT("for a mount namespace over the system unit directory");
    if (!std::filesystem::is_directory(std::string(service::system_unit_dir)))
        GTEST_SKIP() << "no " << service::system_unit_dir << " to cover";
    const std::string script =
        "mount --make-rprivate / || exit 90\n"
        "for d in /etc/systemd/system /run/systemd; do\n"
        "  [ ! -d \"$d\" ] || mount -t tmpfs -o mode=0755 tmpfs \"$d\" || exit 90\n"
        "done\n"
        "exec \"$@\"\n";
    const auto machine_unit = std::string(service::system_unit_dir) + "/kestovarn.service";
    const bool machine_had_unit = std::filesystem::exists(machine_unit);
    auto r = run({"unshare", "-m", "--", "/bin/sh", "-c", script, "sh", KVN_BINARY, "service", "--scope", "system",
                  "--json", "install"},
                 60s, {}, env());
    ASSERT_NE(r.exit_code, 90) << "no private mount namespace: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("systemctl exited with status"), std::string::npos) << r.err;
    const auto report = last_json_line(r.out);
    EXPECT_EQ(report["ok"], false) << r.out;
    EXPECT_EQ(report["blocker"], "daemon_install_failed");
    EXPECT_EQ(report["scope"], "system");
    EXPECT_FALSE(std::filesystem::exists(config_path())) << "the saved defaults were removed again";
    EXPECT_EQ(std::filesystem::exists(machine_unit), machine_had_unit) << machine_unit;
}

// A control socket that accepts and never answers.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
    }
    ~SilentSocket() { ::close(fd_); }

private:
    int fd_ = -1;
};

TEST_F(ServiceWorld, StatusReportsADaemonUpDownSilentOrRefusingTheToken) {
    with_manager();
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The daemon under test is a plain node daemon on the endpoint the status reads.
    std::ofstream(config_path()) << "[daemon]\ncontrol_endpoint = \"unix://" << data_ << "/control.sock\"\ntoken = \""
                                 << token << "\"\n";
    const auto status = [&](std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"service", "--scope", "user", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("status");
        auto r = kvn(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return last_json_line(r.out);
    };

    auto down = status();
    EXPECT_EQ(down["daemon"]["reachable"], false);
    EXPECT_EQ(down["state"], "unavailable") << "the unit is not known";
    {
        SilentSocket silent(data_ + "/control.sock");
        const auto start = std::chrono::steady_clock::now();
        auto quiet = status();
        EXPECT_EQ(quiet["daemon"]["error"], "daemon status request timed out after 2 seconds");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    }
    std::filesystem::remove(data_ + "/control.sock");
    Process daemon({KVN_BINARY, "node", "daemon", "--control", "unix://" + data_ + "/control.sock", "--token", token},
                   dir_ / "daemon.log", {{"KESTOVARN_HOME", data_}});
    ASSERT_TRUE(wait_for_path(data_ + "/control.sock"));
    json up;
    eventually([&] { return (up = status())["daemon"]["reachable"] == true; }, 5s);
    EXPECT_EQ(up["ok"], true);
    EXPECT_EQ(up["state"], "running_without_persistent_manager");
    EXPECT_EQ(up["daemon"]["status"]["ok"], true);

    auto refused = status({"--token", "wrong"});
    EXPECT_EQ(refused["daemon"]["reachable"], true);
    EXPECT_EQ(refused["daemon"]["status"]["ok"], false) << refused["daemon"].dump();
    EXPECT_EQ(read_file(config_path()).find("wrong"), std::string::npos) << "status changes no configuration";

    // A unit the manager knows turns the same daemon into one with a persistent manager.
    std::filesystem::create_directories(units_);
    std::ofstream(units_ + "/kestovarn.service") << "[Service]\nExecStart=/bin/true\n";
    auto known = status();
    EXPECT_EQ(known["state"], "running_with_persistent_manager") << known["platform"].dump();
}


TEST_F(ServiceWorld, EnsureReusesAHealthyServiceAndReportsAFailedInstall) {
    auto failed = kvn({"service", "--scope", "user", "--json", "ensure"});
    EXPECT_EQ(failed.exit_code, 0) << "ensure records its failure in the report: " << failed.err;
    auto report = last_json_line(failed.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_TRUE(report["ensure_error"].is_string()) << failed.out;
    EXPECT_EQ(report["next_action"], "session_daemon");
    EXPECT_EQ(report["requires_elevation"], false);
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    with_manager();
    ASSERT_EQ(kvn({"service", "--scope", "user", "install"}).exit_code, 0);
    ASSERT_TRUE(wait_for_path(data_ + "/control.sock"));
    const auto calls = manager_->methods().size();
    const auto config = read_file(config_path());
    auto ensure = kvn({"service", "--scope", "user", "--json", "ensure"});
    EXPECT_EQ(ensure.exit_code, 0) << ensure.err;
    EXPECT_EQ(last_json_line(ensure.out)["ok"], true);
    EXPECT_EQ(ensure.out.find("saved daemon defaults"), std::string::npos) << "nothing installed";
    auto after = manager_->methods();
    EXPECT_EQ(std::count(after.begin() + calls, after.end(), "StartUnit"), 0);
    EXPECT_EQ(read_file(config_path()), config);
}

TEST_F(ServiceWorld, StatusListsPeersInAliasOrderWithTheirRepairs) {
    std::string features;
    for (const auto& f : protocol::local_data_plane_features()) features += (features.empty() ? "\"" : ", \"") + f + "\"";
    std::ofstream(config_path()) << "[peers.zeta]\nversion = \"0.1.1\"\ncontrol_api_version = 1\npeer_protocol_version = 1\n"
                                    "features = [" << features << "]\ncontrol_endpoint = \"unix:///nowhere.sock\"\n\n"
                                    "[peers.alpha]\nversion = \"0.2.0\"\n";
    auto r = kvn({"service", "--scope", "user", "--json", "status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto peers = last_json_line(r.out)["health"]["peers"];
    ASSERT_EQ(peers["count"], 2) << peers.dump();
    EXPECT_EQ(peers["peers"][0]["alias"], "alpha");
    EXPECT_EQ(peers["peers"][0]["ok"], false);
    EXPECT_EQ(peers["peers"][0]["endpoints"]["control"]["message"], "peer control endpoint is not recorded");
    EXPECT_EQ(peers["peers"][0]["repair_action"], "kestovarn node control peer-refresh alpha");
    EXPECT_EQ(peers["peers"][0]["compatibility"]["next_action"], "peer-refresh") << "no protocol numbers recorded";
    EXPECT_EQ(peers["peers"][1]["alias"], "zeta");
    EXPECT_EQ(peers["peers"][1]["compatibility"]["ok"], true);
    EXPECT_EQ(peers["peers"][1]["compatibility"]["next_action"], "peer-bootstrap --force");
    EXPECT_EQ(peers["peers"][1]["compatibility"]["repair_action"], "kestovarn node control peer-bootstrap --force zeta");
    EXPECT_EQ(peers["next_action"], "peer-refresh");
}

// Every repair text of one peer names it; the summary names the peer when exactly one is
// not ok, and keeps the placeholder when several are.
TEST_F(ServiceWorld, StatusRepairTextsNameThePeerToRefresh) {
    std::string features;
    for (const auto& f : protocol::local_data_plane_features()) features += (features.empty() ? "\"" : ", \"") + f + "\"";
    const std::string ok_peer = "[peers.zeta]\nversion = \"0.1.2\"\ncontrol_api_version = 1\npeer_protocol_version = 1\n"
                                "features = [" + features + "]\ncontrol_endpoint = \"unix:///nowhere.sock\"\n\n";
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::pair<std::string, std::string>> per_peer;  // alias, its control endpoint's repair text
        const char* summary;
    };
    const std::string refresh = "kestovarn node control peer-refresh ";
    const Case cases[] = {
        {"one peer", "[peers.eq]\nversion = \"0.1.2\"\n", {{"eq", refresh + "eq"}}, "kestovarn node control peer-refresh eq"},
        {"one of two, quoted", ok_peer + "[peers.\"my peer\"]\nversion = \"0.1.2\"\n",
         {{"my peer", refresh + "'my peer'"}}, "kestovarn node control peer-refresh 'my peer'"},
        {"two", "[peers.eq]\nversion = \"0.1.2\"\n\n[peers.ne]\nversion = \"0.1.2\"\n",
         {{"eq", refresh + "eq"}, {"ne", refresh + "ne"}}, "kestovarn node control peer-refresh <alias>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(config_path()) << c.config;
        auto r = kvn({"service", "--scope", "user", "--json", "status"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto peers = last_json_line(r.out)["health"]["peers"];
        EXPECT_EQ(peers["ok"], false) << peers.dump();
        EXPECT_EQ(peers["repair_action"], c.summary) << peers.dump();
        for (const auto& [alias, text] : c.per_peer) {
            json doc;
            for (const auto& p : peers["peers"])
                if (p["alias"] == alias) doc = p;
            ASSERT_TRUE(doc.is_object()) << alias << " " << peers.dump();
            EXPECT_EQ(doc["repair_action"], text);
            EXPECT_EQ(doc["endpoints"]["control"]["repair_action"], text);
            EXPECT_EQ(doc["compatibility"]["repair_action"], text);
            EXPECT_EQ(doc.dump().find("<alias>"), std::string::npos) << doc.dump();
        }
    }
}

// Contract tests with stand-in tools first on PATH: `id` answering "00" is no root, and a
// systemctl killed by a signal has no exit status.
TEST_F(ServiceWorld, ContractFakeToolsOnPath) {
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/id") << "#!/bin/sh\necho 00\n";
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\nkill -9 $$\n";
    for (const char* tool : {"/id", "/systemctl"}) ::chmod((bin + tool).c_str(), 0755);
    auto environment = env();
    environment["PATH"] = bin + ":" + std::getenv("PATH");
    auto r = run({KVN_BINARY, "service", "--scope", "system", "--json", "install"}, 60s, {}, environment);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("installing a system service requires root privileges; rerun as administrator/root or use "
                         "--scope user"),
              std::string::npos)
        << r.err;
    auto report = last_json_line(r.out);
    EXPECT_EQ(report["blocker"], "requires_elevation") << r.out;
    EXPECT_EQ(report["repair_action"]["id"], "run_elevated_install");
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    auto status = run({KVN_BINARY, "service", "--scope", "user", "--json", "status"}, 60s, {}, environment);
    auto platform = last_json_line(status.out)["platform"]["status"];
    EXPECT_EQ(platform["ok"], false) << platform.dump();
    EXPECT_EQ(platform["status"], nullptr) << "a signal leaves no exit status";
}

}  // namespace
}  // namespace kestovarn::test
