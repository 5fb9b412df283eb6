// `install-remote` and `host` against a remote host that has only sshd and a POSIX shell:
// a fresh local user behind a loopback sshd, the real program uploaded and run as its
// node daemon under the nohup supervisor (or a stand-in systemctl / launchctl that starts
// what the unit or the property list names), files checked on disk.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/helper.hpp"
#include "deploy/install_files.hpp"
#include "deploy/service_plan.hpp"
#include "deploy/ssh_target.hpp"
#include "remote_user.hpp"
#include "ssh/channels.hpp"
#include "support/pki.hpp"
#include "support/systemd_fixture.hpp"

namespace {

using namespace kvn_test;
using nlohmann::json;

std::string bin_path(const fs::path& home) { return (home / ".local" / "bin" / "kestovarn").string(); }

class InstallRemote : public RemoteUserTest {
protected:
    std::string remote_program() const { return bin_path(home); }
    // Ports of this test's node, apart from those of parallel tests.
    std::uint16_t tcp_port = static_cast<std::uint16_t>(21000 + (::getpid() * 13) % 9000);
    std::vector<std::string> ports() const {
        return {"--remote-tcp", "127.0.0.1:" + std::to_string(tcp_port), "--remote-control",
                "127.0.0.1:" + std::to_string(tcp_port + 1)};
    }
    kestovarn::test::RunResult install(std::vector<std::string> extra) {
        std::vector<std::string> args{"--remote-bin", uploaded_program()};
        for (auto& p : ports()) args.push_back(p);
        for (auto& e : extra) args.push_back(std::move(e));
        return kvn("install-remote", std::move(args));
    }
    json descriptor() {
        auto args = ports();
        args.push_back("node-descriptor");
        auto r = kvn("host", args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return json::parse(r.out);
    }
    std::string remote_file(const std::string& name) const { return read_file(home / ".kestovarn" / name); }

    // Whether one of the user's node daemons runs the program at exactly `path`.
    bool node_runs_from(const std::string& path) const {
        for (int pid : user_processes("node daemon")) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == path) return true;
        }
        return false;
    }
    void stop_nodes() const {
        for (int round = 0; round < 50; ++round) {
            const auto pids = user_processes("node daemon");
            if (pids.empty()) return;
            for (int pid : pids) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(100ms);
        }
    }
    // A fresh directory of the user's for case `n`, below which `segment` stands.
    fs::path program_at(const std::string& group, int n, const std::string& segment) const {
        const auto base = home / group / std::to_string(n);
        fs::create_directories(base);
        kestovarn::test::run({"chown", "-R", user + ":", (home / group).string()}, 30s);
        return base / segment / "kestovarn";
    }
};
KVN_SUITE_LABELS(InstallRemote);

// The paths of the awkward-path table, and markup and redirection characters.
// The path tables copy the program to the remote host once per row: the sanitized build's
// copy (about 700 MB, uploaded by unoptimised code) takes over a minute a row, so there they
// are left to the optimised build, which runs every row.
#if defined(__SANITIZE_ADDRESS__)
#define KVN_SKIP_PATH_TABLE_WHEN_SANITIZED() \
    GTEST_SKIP() << "a copy of the sanitized program per row; the optimised build runs this table"
#else
#define KVN_SKIP_PATH_TABLE_WHEN_SANITIZED() static_cast<void>(0)
#endif

std::vector<kestovarn::test::AwkwardPath> every_path() {
    auto rows = kestovarn::test::awkward_paths;
    rows.push_back({"ampersand and angle brackets", "a&b <c> >d", true, true});
    return rows;
}

// TLS and QUIC listeners asked for with a certificate named from the remote user's home
// ("~/", as a peer record's remote path may be) start; a certificate that is not there fails
// the install with the listener's error instead of a success.
TEST_F(InstallRemote, AskedListenersStartOrFailTheInstall) {
    const kestovarn::test::Pki pki(tmp.path().string());
    pki.ca("ca", "/CN=kvn test ca");
    pki.leaf("srv", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    fs::create_directories(home / "pki");
    for (const char* name : {"srv.pem", "srv.key"}) fs::copy_file(pki.at(name), home / "pki" / name);
    kestovarn::test::run({"chown", "-R", user + ":", (home / "pki").string()}, 30s);
    const auto tls = "127.0.0.1:" + std::to_string(kestovarn::test::free_port());
    const auto quic = "127.0.0.1:" + std::to_string(kestovarn::test::free_port());
    struct Case {
        const char* name;
        const char* cert;
        bool installs;
    } cases[] = {
        {"certificate in the home", "~/pki/srv.pem", true},
        {"certificate missing", "~/pki/missing.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = install({"--persist", "nohup", "--remote-tls-transport", tls, "--remote-quic-transport", quic,
                          "--remote-tls-cert", c.cert, "--remote-tls-key", "~/pki/srv.key"});
        if (!c.installs) {
            EXPECT_NE(r.exit_code, 0) << r.out;
            EXPECT_NE(r.err.find("did not start its TLS listener on " + tls + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("missing.pem"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        const auto d = descriptor();
        EXPECT_EQ(d["endpoints"]["tls_transport"], tls) << d.dump();
        EXPECT_EQ(d["endpoints"]["quic_transport"], quic) << d.dump();
        EXPECT_EQ(d["auth"]["tls_server_cert"], true);
    }
}

TEST_F(InstallRemote, NoPersistenceOnlyPlacesTheProgram) {
    const auto path = (home / "opt" / "k" / "bin" / "kestovarn").string();
    auto r = kvn("install-remote", {"--remote-bin", uploaded_program(), "--remote-path", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "installed helper at " + path + "\nuse: kestovarn proxy " + target() + " --remote-path " + path +
                         "\n");
    EXPECT_EQ(facts(path).mode, 0700u);
    EXPECT_EQ(facts(path).owner, uid);
    EXPECT_FALSE(fs::exists(home / ".kestovarn" / "config.toml"));
    // This node's identity was saved before the remote host heard of it.
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    EXPECT_TRUE(local.identity.node_id);
}

TEST_F(InstallRemote, NohupNodeAnswersAndASecondInstallKeepsItsStateWithOneDaemon) {
    auto r = install({"--persist", "nohup"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "started nohup helper on " + target() + "\n");
    const auto dir = home / ".kestovarn";
    for (auto name : {"config.toml", "peer_state.json", "install_report.json", "health.json", "routes.json"}) {
        EXPECT_EQ(facts(dir / name).mode, 0600u) << name;
        EXPECT_EQ(facts(dir / name).owner, uid) << name;
    }
    EXPECT_EQ(facts(remote_program()).owner, uid);
    const auto config = kestovarn::config::decode_config_toml(remote_file("config.toml"));
    ASSERT_TRUE(config.identity.node_id);
    EXPECT_TRUE(config.identity.node_name->starts_with(user + "@")) << *config.identity.node_name;
    EXPECT_EQ(config.peers.count("bootstrap-local"), 1u);
    EXPECT_EQ(remote_file("routes.json"), "{\"version\":1,\"routes\":[]}\n");
    EXPECT_NE(remote_file("install_report.json").find("\"state\":\"healthy\""), std::string::npos);
    // No token on any command line or in the supervisor script.
    const auto token = *config.daemon.token;
    for (int pid : user_processes("node daemon"))
        EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline").find(token), std::string::npos);
    EXPECT_EQ(remote_file("run/helper-" + std::to_string(tcp_port) + ".supervisor.sh").find(token), std::string::npos);

    auto d = descriptor();
    EXPECT_EQ(d["ok"], true);
    EXPECT_EQ(d["node_id"], *config.identity.node_id);
    EXPECT_EQ(d["os_user"], user);
    EXPECT_EQ(d["endpoints"]["transport"], "127.0.0.1:" + std::to_string(tcp_port));

    // Routes the node keeps survive a reinstall, as do its identity and ports.
    const std::string routes = "{\"version\":1,\"routes\":[]}";
    write_file(dir / "routes.json", routes);
    auto again = install({"--persist", "nohup"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(remote_file("routes.json"), routes);
    EXPECT_NE(remote_file("config.toml.bak").find("node_id = \"" + *config.identity.node_id + "\""), std::string::npos);
    const auto second = kestovarn::config::decode_config_toml(remote_file("config.toml"));
    EXPECT_EQ(second.identity.node_id, config.identity.node_id);
    EXPECT_EQ(second.daemon.transport_listen, config.daemon.transport_listen);
    EXPECT_NE(second.daemon.token, config.daemon.token);
    EXPECT_EQ(user_processes(remote_program() + " node daemon").size(), 1u);
    EXPECT_EQ(descriptor()["node_id"], *config.identity.node_id);
}

// A login shell that prints from its start-up file, and fish as login shell: the install,
// its service probe and the host commands read their answers all the same, and the start-up
// files are left as they were.
TEST_F(InstallRemote, ALoginShellThatPrintsOrIsFishInstallsAndAnswers) {
    ASSERT_EQ(::access("/usr/bin/fish", X_OK), 0) << "fish is missing: run scripts/install-deps.sh";
    const struct {
        const char* shell;
        const char* startup_file;
    } logins[] = {
        {"/bin/bash", ".bashrc"},
        {"/usr/bin/fish", ".config/fish/config.fish"},
    };
    const std::string greeting = "echo \"Welcome to devbox, $USER\"\n";
    for (const auto& login : logins) {
        SCOPED_TRACE(login.shell);
        ASSERT_EQ(kestovarn::test::run({"usermod", "-s", login.shell, user}, 30s).exit_code, 0);
        const auto startup = home / login.startup_file;
        write_file(startup, greeting);
        kestovarn::test::run({"chown", "-R", user + ":", home.string()}, 30s);
        auto r = install({"--persist", "auto"});
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_EQ(r.out, "installed persistent helper on " + target() + "\n");
        auto args = ports();
        args.push_back("status");
        const auto status = kvn("host", args);
        EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
        EXPECT_EQ(status.out.find("Welcome"), std::string::npos) << status.out;
        EXPECT_EQ(descriptor()["os_user"], user);
        EXPECT_EQ(read_file(startup), greeting);
        stop_nodes();
    }
}

// The program at --remote-path answers the defaults intent first; its reply settles the
// ports and the identity (the real program then replaces it).
TEST_F(InstallRemote, DefaultsComeFromTheRemoteProgramWhenItAnswers) {
    const auto path = home / "opt" / "kestovarn";
    fs::create_directories(path.parent_path());
    const auto t = std::to_string(tcp_port + 2), c = std::to_string(tcp_port + 3);
    write_file(path, "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"ok\":true,\"data\":{\"transport\":\"127.0.0.1:" + t +
                         "\",\"control\":\"127.0.0.1:" + c +
                         "\",\"node_id\":\"kvn-from-admin\",\"node_name\":\"admin name\",\"config\":\"x\"}}'\n");
    kestovarn::test::run({"chown", "-R", user + ":", (home / "opt").string()}, 30s);
    ::chmod(path.c_str(), 0755);
    auto r = install({"--persist", "nohup", "--remote-path", path.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto config = kestovarn::config::decode_config_toml(remote_file("config.toml"));
    EXPECT_EQ(config.identity.node_id, "kvn-from-admin");
    EXPECT_EQ(config.identity.node_name, "admin name");
    EXPECT_EQ(config.daemon.transport_listen->port, tcp_port + 2);
    auto args = std::vector<std::string>{"--remote-path", path.string(), "--remote-control", "127.0.0.1:" + c,
                                         "node-descriptor"};
    auto d = kvn("host", args);
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(json::parse(d.out)["node_id"], "kvn-from-admin");
}

TEST_F(InstallRemote, AutoTakesTheSupervisorWithoutAUserSystemd) {
    auto r = install({"--persist", "auto"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "installed persistent helper on " + target() + "\n");
    EXPECT_NE(remote_file("install_report.json").find("\"service_manager\":\"auto\""), std::string::npos);
    EXPECT_EQ(descriptor()["ok"], true);
}

TEST_F(InstallRemote, SystemdWithoutAUserManagerFailsAtInstallService) {
    auto r = install({"--persist", "systemd"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("lifecycle phase install_service failed with status"), std::string::npos) << r.err;
    // The files were written before and stay.
    EXPECT_TRUE(fs::exists(home / ".kestovarn" / "config.toml"));
}

TEST_F(InstallRemote, ANodeThatNeverAnswersFailsAfterTheReadinessWait) {
    const auto start = std::chrono::steady_clock::now();
    auto r = kvn("install-remote", {"--remote-bin", "/bin/sleep", "--persist", "nohup", ports()[0], ports()[1],
                                    ports()[2], ports()[3]});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("remote peer service did not become ready after install: remote command exited with status "),
              std::string::npos)
        << r.err;
    EXPECT_GE(elapsed, 12s);
    EXPECT_LT(elapsed, 60s);
}

// A login that floods or never answers: each command ends with its step's error, not in the
// allocator or never. The silent rows wait out the command time limit, so they run together.
TEST_F(InstallRemote, AFloodingOrSilentLoginEndsEachCommandWithItsError) {
    const auto force = [&](const std::string& command) {
        write_file(sshd_dir / "authorized_keys", "command=\"" + command + "\" " + user_key.public_line + "\n");
    };
    const auto exec_args = [&] {
        auto args = ports();
        args.insert(args.end(), {"exec", "--stdin", "--json", "--timeout-secs", "600"});
        return args;
    };
    const auto status_args = [&] {
        auto args = ports();
        args.push_back("status");
        return args;
    };
    const struct {
        const char* command;
        const char* error;
    } cases[] = {
        {"yes kestovarn-garbage-line", "remote command output exceeded 16777216 bytes on stdout"},
        {"cat /dev/urandom", "remote command output exceeded 16777216 bytes on stdout"},
        {"sleep 600", "remote command did not finish within 60s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        force(c.command);
        auto install_run = std::async(std::launch::async, [&] { return install({"--persist", "auto"}); });
        auto status_run = std::async(std::launch::async, [&] { return kvn("host", status_args()); });
        // `host exec` has its own time-out, which a silent host meets: only the floods here.
        if (std::string_view(c.command) != "sleep 600") {
            const auto exec = kvn("host", exec_args(), 120s, "echo hi\n");
            EXPECT_EQ(exec.exit_code, 1) << exec.out << exec.err;
            EXPECT_NE(exec.err.find(c.error), std::string::npos) << exec.err;
        }
        for (const auto& r : {install_run.get(), status_run.get()}) {
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

TEST_F(InstallRemote, HostSubcommands) {
    ASSERT_EQ(install({"--persist", "nohup"}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"status"}, "nohup_status=\nsupervisor running pid="},
        {{"node-status"}, "\"ok\": true"},
        {{"node-links"}, "\"ok\""},
        {{"node-routes"}, "\"ok\""},
        {{"logs", "--lines", "3"}, "--- nohup log ---"},
        {{"doctor"}, "kestovarn remote doctor\nuser=" + user + "\n"},
        // The node's own answer to each route request comes back as it printed it.
        {{"node-forward", "--listen", "127.0.0.1:" + std::to_string(tcp_port + 5), "--volatile", "db"},
         "\"message\": \"route forward:127.0.0.1:" + std::to_string(tcp_port + 5) + "->db started\""},
        {{"node-stop-route", "forward:127.0.0.1:" + std::to_string(tcp_port + 5) + "->db"},
         "\"message\": \"route forward:127.0.0.1:" + std::to_string(tcp_port + 5) + "->db stopped\""},
        {{"node-restart-route", "x"}, "\"error\": \"route x is not running\""},
        {{"node-reverse", "--remote-listen", "127.0.0.1:" + std::to_string(tcp_port + 6), "--volatile", "db"},
         "\"message\": \"route reverse:127.0.0.1:" + std::to_string(tcp_port + 6) + "<-db started\""},
        {{"node-disconnect", "it's"}, "\"ok\""},
    };
    const auto port_args = ports();
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), port_args.begin(), port_args.end());
        auto r = kvn("host", args);
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0] << ": " << r.out;
    }

    auto unknown_args = port_args;
    unknown_args.insert(unknown_args.end(), {"node-connect", "no such profile"});
    auto unknown = kvn("host", unknown_args);
    EXPECT_NE(unknown.out.find("\"ok\": false"), std::string::npos) << unknown.out << unknown.err;
    // A remote command that fails prints nothing and names the status.
    auto broken_args = std::vector<std::string>{"--remote-path", "/nonexistent/kestovarn", "node-status"};
    auto broken = kvn("host", broken_args);
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("remote command exited with status 127: "), std::string::npos) << broken.err;
    EXPECT_TRUE(broken.out.empty());

    auto exec = kvn("host", {"exec", "--stdin"}, 60s, "id -un; printf tail");
    EXPECT_EQ(exec.out, user + "\ntail");
    auto failing = kvn("host", {"exec", "--stdin"}, 60s, "echo oops >&2; exit 2");
    EXPECT_EQ(failing.exit_code, 1);
    EXPECT_NE(failing.err.find("host exec host exec exited with status 2: oops"), std::string::npos) << failing.err;
    auto as_json = kvn("host", {"exec", "--stdin", "--json"}, 60s, "exit 3");
    EXPECT_EQ(as_json.exit_code, 0);
    const auto result = json::parse(as_json.out);
    EXPECT_EQ(result["exit_code"], 3);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["kind"], "host_exec");
    auto timed = kvn("host", {"exec", "--stdin", "--timeout-secs", "0", "--label", "slow"}, 60s, "sleep 5");
    EXPECT_NE(timed.err.find("host exec slow timed out after 1s"), std::string::npos) << timed.err;
    auto no_stdin = kvn("host", {"exec"});
    EXPECT_NE(no_stdin.err.find("host exec currently requires --stdin"), std::string::npos);

    auto stop_args = port_args;
    stop_args.push_back("stop");
    auto stop = kvn("host", stop_args);
    EXPECT_NE(stop.out.find("stopped"), std::string::npos);
    EXPECT_TRUE(user_processes(remote_program() + " node daemon").empty());
    auto restart_args = port_args;
    restart_args.push_back("restart");
    auto restart = kvn("host", restart_args);
    EXPECT_EQ(restart.exit_code, 0) << restart.err;
    EXPECT_EQ(user_processes(remote_program() + " node daemon").size(), 1u);
    auto clean_args = port_args;
    clean_args.push_back("clean");
    auto clean = kvn("host", clean_args);
    EXPECT_NE(clean.out.find("cleaned"), std::string::npos);
    EXPECT_FALSE(fs::exists(remote_program()));
    EXPECT_TRUE(user_processes(remote_program() + " node daemon").empty());
}

TEST_F(InstallRemote, HostStartRecordsThePeerAndItsProfile) {
    auto args = ports();
    args.insert(args.end(), {"--remote-bin", uploaded_program(), "--persist", "nohup", "start"});
    auto r = kvn("host", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "started nohup helper on " + target() + "\n");
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    const auto remote = kestovarn::config::decode_config_toml(remote_file("config.toml"));
    const auto& peer = local.peers.at(target());
    EXPECT_EQ(peer.node_id, remote.identity.node_id);
    EXPECT_EQ(peer.trust, "ssh-bootstrap");
    EXPECT_EQ(peer.token, remote.daemon.token);
    EXPECT_EQ(peer.os_user, user);
    EXPECT_EQ(peer.remote_path, remote_program());
    const auto& profile = local.profiles.at(target());
    EXPECT_EQ(profile.target, target());
    EXPECT_EQ(profile.remote_token, remote.daemon.token);
    EXPECT_EQ(profile.remote_transport, "auto");
    // The remote node knows this one as its bootstrap peer.
    EXPECT_EQ(remote.peers.at("bootstrap-local").node_id, local.identity.node_id);
}

}  // namespace

namespace {

// The install workflow over a real SSH session: a failing step ends it at once, a hanging
// one at the time limit.
TEST_F(InstallRemote, WorkflowOverSshFailsAtOnceOrAtItsLimit) {
    using namespace kestovarn::deploy;
    struct Case {
        std::string script;
        std::chrono::seconds limit;
        std::string error;
    };
    const Case cases[] = {
        {"echo no >&2; exit 4", 60s, "lifecycle phase install_service failed with status 4: no"},
        {"sleep 30", 2s, "remote service install command timed out after 2s"},
    };
    for (const auto& c : cases) {
        InstallRemoteArgs args;
        args.target = target();
        args.port = sshd->port();
        args.identity = {user_key.private_key};
        args.known_hosts = known_hosts;
        const auto start = std::chrono::steady_clock::now();
        auto error = error_of([&] {
            run_awaitable([](InstallRemoteArgs a, std::string script, std::chrono::seconds limit) -> boost::asio::awaitable<void> {
                auto session = co_await connect_ssh_target(a);
                LifecycleTarget t;
                t.id = a.target;
                co_await run_install_lifecycle_workflow(session, t, remote_service_workflow("kestovarn-helper", script),
                                                        limit);
            }(args, c.script, c.limit));
        });
        EXPECT_EQ(error, c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 10s) << c.script;
    }
}

// A stand-in systemctl (first on the remote PATH) that records its calls and, on restart,
// starts what the unit's ExecStart names; loginctl only records.
class InstallWithStandIns : public InstallRemote {
protected:
    fs::path fake = staging.directory("fake");
    std::string sshd_extra() const override {
        return "SetEnv PATH=" + fake.string() + ":/usr/local/bin:/usr/bin:/bin\n";
    }
    void SetUp() override {
        put(fake / "systemctl",
            "#!/bin/sh\necho \"systemctl $*\" >> \"$HOME/calls.log\"\numask > \"$HOME/umask.log\"\ncase \"$*\" in\n"
            "  \"--user restart kestovarn-helper.service\")\n"
            "    line=$(sed -n 's/^ExecStart=//p' \"$HOME/.config/systemd/user/kestovarn-helper.service\")\n"
            "    nohup sh -c \"exec $line\" >/dev/null 2>&1 </dev/null &\n    ;;\n"
            "  \"--user status kestovarn-helper.service\") exit 3;;\nesac\nexit 0\n");
        put(fake / "loginctl", "#!/bin/sh\necho \"loginctl $*\" >> \"$HOME/calls.log\"\n");
        put(fake / "launchctl",
            "#!/usr/bin/python3\nimport os, plistlib, subprocess, sys\n"
            "open(os.path.expanduser('~/calls.log'), 'a').write('launchctl ' + ' '.join(sys.argv[1:]) + '\\n')\n"
            "mask = os.umask(0); os.umask(mask)\n"
            "open(os.path.expanduser('~/umask.log'), 'w').write('%04o\\n' % mask)\n"
            "if sys.argv[1] == 'bootstrap':\n"
            "    d = plistlib.load(open(sys.argv[3], 'rb'))\n"
            "    out = open(d['StandardOutPath'], 'ab')\n"
            "    subprocess.Popen(d['ProgramArguments'], stdout=out, stderr=out, stdin=subprocess.DEVNULL,\n"
            "                     start_new_session=True)\n");
        InstallRemote::SetUp();
    }
    static void put(const fs::path& path, const std::string& text) {
        write_file(path, text);
        ::chmod(path.c_str(), 0755);
    }
    std::string calls() const { return fs::exists(home / "calls.log") ? read_file(home / "calls.log") : ""; }
    // The install script's own umask, as the service manager it calls inherits it, and
    // the directory it made: another user can write into neither.
    void expect_private(const fs::path& made) const {
        EXPECT_EQ(read_file(home / "umask.log"), "0077\n");
        EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none);
    }
};
KVN_SUITE_LABELS(InstallWithStandIns);

TEST_F(InstallWithStandIns, SystemdUserUnitIsInstalledStartedAndVerifies) {
    auto r = install({"--persist", "systemd"});
    ASSERT_EQ(r.exit_code, 0) << r.err << calls();
    EXPECT_EQ(r.out, "installed user systemd service on " + target() + "\n");
    EXPECT_EQ(calls(), "systemctl --user show-environment\nloginctl enable-linger " + user +
                           "\nsystemctl --user daemon-reload\nsystemctl --user enable kestovarn-helper.service\n"
                           "systemctl --user restart kestovarn-helper.service\n");
    EXPECT_EQ(descriptor()["ok"], true);
    const auto unit = home / ".config" / "systemd" / "user" / "kestovarn-helper.service";
    const auto text = read_file(unit);
    EXPECT_NE(text.find("ExecStart='" + remote_program() + "' node daemon --transport 127.0.0.1:" +
                        std::to_string(tcp_port) + " --control tcp://127.0.0.1:" + std::to_string(tcp_port + 1) + "\n"),
              std::string::npos)
        << text;
    expect_private(unit.parent_path());
    const auto runtime = tmp / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto verify = kestovarn::test::run({"systemd-analyze", "verify", "--user", unit.string()}, 60s, "",
                                       {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home.string()}});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST_F(InstallWithStandIns, LaunchAgentIsBootstrappedWithTheRealHome) {
    auto r = install({"--persist", "launchd"});
    ASSERT_EQ(r.exit_code, 0) << r.err << calls();
    EXPECT_EQ(r.out, "installed user launchd service on " + target() + "\n");
    const auto plist = home / "Library" / "LaunchAgents" / "com.kestovarn.helper.plist";
    EXPECT_NE(calls().find("launchctl bootstrap gui/" + std::to_string(uid) + " " + plist.string()), std::string::npos)
        << calls();
    EXPECT_NE(read_file(plist).find("<string>" + home.string() + "/.kestovarn/log/launchd.log</string>"),
              std::string::npos);
    expect_private(plist.parent_path());
    EXPECT_EQ(descriptor()["ok"], true);
}

// The property list of a LaunchAgent names every path as launchd's reader (plistlib, in
// the stand-in launchctl) gives it back, and the node runs from there.
TEST_F(InstallWithStandIns, LaunchAgentRunsTheNodeFromEveryPath) {
    KVN_SKIP_PATH_TABLE_WHEN_SANITIZED();
    const auto plist = home / "Library" / "LaunchAgents" / "com.kestovarn.helper.plist";
    int n = 0;
    for (const auto& row : every_path()) {
        stop_nodes();
        const auto path = program_at("launchd-paths", n++, row.segment).string();
        auto r = install({"--persist", "launchd", "--remote-path", path});
        ASSERT_EQ(r.exit_code, 0) << row.name << ": " << r.err << calls();
        auto parsed = kestovarn::test::run(
            {"/usr/bin/python3", "-c",
             "import plistlib,sys,json; print(json.dumps(plistlib.load(open(sys.argv[1],'rb'))['ProgramArguments']))",
             plist.string()},
            60s);
        ASSERT_EQ(parsed.exit_code, 0) << row.name << parsed.err;
        EXPECT_EQ(json::parse(parsed.out)[0], path) << row.name;
        EXPECT_TRUE(node_runs_from(path)) << row.name;
    }
}

// A path no systemd unit can start is refused before anything is written: with
// --persist systemd, and with --persist auto on a host whose user manager answers. The
// node's config.toml stays byte for byte, and no program is uploaded.
TEST_F(InstallWithStandIns, PathsSystemdCannotStartAreRefusedBeforeAnyWrite) {
    const auto dir = home / ".kestovarn";
    const std::string config = "[identity]\nnode_id = \"kvn-already-there\"\n";
    int n = 0;
    for (const auto& row : every_path()) {
        if (row.program) continue;
        for (const char* persist : {"systemd", "auto"}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            write_file(dir / "config.toml", config);
            kestovarn::test::run({"chown", "-R", user + ":", dir.string()}, 30s);
            const auto path = program_at("refused-paths", n++, row.segment);
            auto r = install({"--persist", persist, "--remote-path", path.string()});
            const std::string what = std::string(row.name) + ", --persist " + persist;
            EXPECT_EQ(r.exit_code, 1) << what;
            EXPECT_NE(r.err.find("systemd cannot start the program at "), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(read_file(dir / "config.toml"), config) << what;
            std::size_t entries = 0;
            for (const auto& e : fs::directory_iterator(dir)) entries += e.exists();
            EXPECT_EQ(entries, 1u) << what;
            EXPECT_FALSE(fs::exists(path.parent_path())) << what;
            EXPECT_EQ(calls().find("daemon-reload"), std::string::npos) << what;
        }
    }
}

// On a host that would take the LaunchAgent (uname says Darwin), --persist auto installs
// such a path as a LaunchAgent.
TEST_F(InstallWithStandIns, AutoOnALaunchdHostInstallsAPathSystemdCannotStart) {
    put(fake / "uname", "#!/bin/sh\necho Darwin\n");
    const auto path = program_at("darwin", 0, "o'k \"x\" a\\b").string();
    auto r = install({"--persist", "auto", "--remote-path", path});
    fs::remove(fake / "uname");
    ASSERT_EQ(r.exit_code, 0) << r.err << calls();
    EXPECT_EQ(r.out, "installed persistent helper on " + target() + "\n");
    EXPECT_NE(calls().find("launchctl bootstrap gui/"), std::string::npos) << calls();
    EXPECT_EQ(calls().find("systemctl"), std::string::npos) << calls();
    EXPECT_TRUE(node_runs_from(path));
}

}  // namespace

namespace {

// A profile name as the target: the profile's target and SSH settings are used, and the
// peer `start` records carries the profile name as its alias.
TEST_F(InstallRemote, AProfileNameStandsForItsTarget) {
    fs::create_directories(local_home / ".kestovarn");
    write_file(local_home / ".kestovarn" / "config.toml",
               "[profiles.box]\ntarget = \"" + target() + "\"\nport = " + std::to_string(sshd->port()) +
                   "\nidentity = [\"" + user_key.private_key.string() + "\"]\nknown_hosts = \"" + known_hosts.string() +
                   "\"\n");
    auto start = kestovarn::test::run(
        {KVN_BINARY, "host", "box", "--remote-bin", uploaded_program(), "--persist", "nohup", "start"}, 120s, "",
        {{"HOME", local_home.string()}});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.out, "started nohup helper on " + target() + "\n");
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    ASSERT_EQ(local.peers.count("box"), 1u);
    EXPECT_EQ(local.peers.at("box").target, target());
    EXPECT_EQ(local.profiles.at("box").target, target());
    // The recorded profile now names the node's control address and program.
    auto d = kestovarn::test::run({KVN_BINARY, "host", "box", "node-descriptor"}, 60s, "", {{"HOME", local_home.string()}});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(json::parse(d.out)["node_id"], *local.peers.at("box").node_id);
}

}  // namespace

namespace {

// The program is uploaded to, and the node runs from, any path the shell can name: the
// check of the received bytes reads them on standard input, so the name plays no part.
TEST_F(InstallRemote, NohupNodeRunsFromEveryPath) {
    KVN_SKIP_PATH_TABLE_WHEN_SANITIZED();
    int n = 0;
    for (const auto& row : every_path()) {
        const auto path = program_at("nohup-paths", n++, row.segment).string();
        auto r = install({"--persist", "nohup", "--remote-path", path});
        ASSERT_EQ(r.exit_code, 0) << row.name << ": " << r.err;
        EXPECT_EQ(r.out, "started nohup helper on " + target() + "\n") << row.name;
        EXPECT_TRUE(read_file(path) == read_file(uploaded_program())) << row.name;
        EXPECT_EQ(facts(path).mode, 0700u) << row.name;
        EXPECT_TRUE(node_runs_from(path)) << row.name;
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) entries += e.exists();
        EXPECT_EQ(entries, 1u) << row.name << ": a temporary file was left beside the program";
    }
}

// Paths no systemd unit can start, with --persist auto on a host without a user manager:
// the host's own branch (the supervisor) runs them.
TEST_F(InstallRemote, AutoRunsPathsSystemdCannotStartUnderTheSupervisor) {
    KVN_SKIP_PATH_TABLE_WHEN_SANITIZED();
    int n = 0;
    for (const auto& row : every_path()) {
        if (row.program) continue;
        const auto path = program_at("auto-paths", n++, row.segment).string();
        auto r = install({"--persist", "auto", "--remote-path", path});
        ASSERT_EQ(r.exit_code, 0) << row.name << ": " << r.err;
        EXPECT_EQ(r.out, "installed persistent helper on " + target() + "\n") << row.name;
        EXPECT_TRUE(node_runs_from(path)) << row.name;
        EXPECT_NE(remote_file("install_report.json").find("\"service_manager\":\"auto\""), std::string::npos);
        EXPECT_FALSE(fs::exists(home / ".config" / "systemd" / "user" / "kestovarn-helper.service")) << row.name;
    }
}

// A second user of the host plants symbolic links at the temporary names the coming
// shells would use ("<target>.tmp.<pid>") in a directory both may write: the links lead
// to a file of the SSH user. The upload and an install file write create their
// temporary files anew, so the file behind the links stays as it was.
TEST_F(InstallRemote, LinksPlantedAtTheNextTemporaryNamesAreNotWrittenThrough) {
    const kestovarn::test::TemporaryUser planter("planter", {.shell = "/bin/sh"});
    const uid_t planter_uid = planter.uid();
    const auto planter_gid = planter.gid();
    const fs::path upload_path = "/tmp/" + user + "-kestovarn";
    const auto data_dir = home / ".kestovarn";
    const auto victim = home / "victim";
    std::vector<fs::path> links;
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        for (const auto& l : links) ::unlink(l.c_str());
        ::unlink(upload_path.c_str());
    }};

    write_file(victim, "the SSH user's own file\n");
    fs::create_directories(data_dir);
    kestovarn::test::run({"chown", "-R", user + ":", victim.string(), data_dir.string()}, 30s);
    ::chmod(victim.c_str(), 0600);
    // The data directory is shared with the planter; its home lets it pass.
    ::chmod(data_dir.c_str(), 0777);
    ::chmod(home.c_str(), 0711);

    int pid_max = 32768, last = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    for (int i = 1; i <= 6000; ++i) {
        int pid = last + i;
        if (pid >= pid_max) pid = pid - pid_max + 300;
        for (const auto& name : {upload_path, data_dir / "config.toml"}) {
            const fs::path link = name.string() + ".tmp." + std::to_string(pid);
            if (::symlink(victim.c_str(), link.c_str()) != 0) continue;
            ASSERT_EQ(::lchown(link.c_str(), planter_uid, planter_gid), 0);
            links.push_back(link);
        }
    }

    using namespace kestovarn::deploy;
    InstallRemoteArgs args;
    args.target = target();
    args.port = sshd->port();
    args.identity = {user_key.private_key};
    args.known_hosts = known_hosts;
    const std::string config_text = "[identity]\nnode_id = \"kvn-planted\"\n";
    run_awaitable([](InstallRemoteArgs a, std::string path, std::string text) -> boost::asio::awaitable<void> {
        auto session = co_await connect_ssh_target(a);
        co_await upload_remote_helper(session, path, uploaded_program(), kestovarn::config::RemotePlatform::Unix);
        co_await kestovarn::ssh::upload_file_over_ssh(
            session, remote_file_write_command(ArtifactKind::config_toml, kestovarn::config::RemotePlatform::Unix, text),
            text);
    }(args, upload_path.string(), config_text));

    EXPECT_EQ(read_file(victim), "the SSH user's own file\n");
    EXPECT_EQ(facts(victim).mode, 0600u);
    EXPECT_FALSE(fs::is_symlink(upload_path));
    EXPECT_TRUE(read_file(upload_path) == read_file(uploaded_program()));
    EXPECT_EQ(facts(upload_path).mode, 0700u);
    EXPECT_EQ(facts(upload_path).owner, uid);
    EXPECT_FALSE(fs::is_symlink(data_dir / "config.toml"));
    EXPECT_EQ(remote_file("config.toml"), config_text);
    for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(l)) << l;
}

}  // namespace
