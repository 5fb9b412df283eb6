// Daemon-owned routes through a real `kestovarn node daemon`: route commands and their
// answers, curl through a framed route to a real `kestovarn remote --tcp-listen`, the
// route objects of the node status, routes.json across a restart and a kill -9, a damaged
// store set aside, --no-route-autostart, and the supervisor's backoff.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sshd.hpp"
#include "support/labels.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* remote_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A node daemon in `home`, started and restarted by the test.
class RouteDaemon {
public:
    RouteDaemon(std::string home, std::string log) : home_(std::move(home)), log_(std::move(log)) {
        std::filesystem::create_directories(home_);
    }
    bool start(std::vector<std::string> extra = {}, std::optional<int> fd_limit = {}) {
        std::filesystem::remove(socket());
        ++starts_;
        std::vector<std::string> argv = {KVN_BINARY, "node", "daemon", "--control", endpoint()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (fd_limit) argv = with_fd_limit(*fd_limit, argv);
        process_ = Process(argv, log_ + "." + std::to_string(starts_), {{"KESTOVARN_HOME", home_}});
        return eventually([&] { return log().find("node daemon started") != std::string::npos; }, 15s);
    }
    std::string log() const { return read_file(log_ + "." + std::to_string(starts_)); }
    json control(std::vector<std::string> args) {
        std::vector<std::string> argv = {KVN_BINARY, "node", "control", "--endpoint", endpoint(), "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run(argv, 40s, {}, {{"KESTOVARN_HOME", home_}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;  // refusals are printed, not failed
        auto parsed = json::parse(r.out.empty() ? r.err : r.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << r.exit_code << " out=" << r.out << " err=" << r.err << " args=" << args[0];
        return parsed;
    }
    json routes() { return control({"routes"})["routes"]; }
    json route(const std::string& id) {
        for (const auto& r : routes())
            if (r.is_object() && r["id"] == id) return r;
        return nullptr;
    }
    std::string store() const { return read_file(home_ + "/routes.json"); }
    std::string socket() const { return home_ + "/control.sock"; }
    std::string endpoint() const { return "unix://" + socket(); }
    const std::string& home() const { return home_; }
    Process& process() { return process_; }

private:
    std::string home_, log_;
    int starts_ = 0;
    Process process_;
};

class DaemonRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        remote_port_ = free_port();
        remote_ = Process({KVN_BINARY, "remote", "--tcp-listen", addr(remote_port_), "--token", remote_token},
                          dir_ / "remote.log");
        ASSERT_TRUE(wait_for_port(remote_port_)) << read_file(dir_ / "remote.log");
    }
    std::vector<std::string> forward(const std::string& id, int listen) {
        return {"forward",      "devbox",          "--remote-transport", "plain-tcp",         "--allow-plain-tcp",
                "--remote-tcp", addr(remote_port_), "--remote-token",     remote_token,        "--listen",
                addr(listen),   "--id",            id};
    }
    bool curl_ok(int socks_port) {
        auto r = run({"curl", "-sS", "--max-time", "20", "-x", "socks5h://" + addr(socks_port),
                      "http://" + addr(origin_.port()) + "/"},
                     40s);
        return r.exit_code == 0 && r.out == "hello\n";
    }
    TempDir dir_;
    Origin origin_;
    int remote_port_ = 0;
    Process remote_;
};

TEST_F(DaemonRoutes, RouteCommandsCarryTrafficAndSurviveRestartAndKill) {
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start()) << d.log();
    const int listen = free_port();
    auto started = d.control(forward("fwd", listen));
    EXPECT_EQ(started["message"], "route fwd started");
    EXPECT_EQ(started["reused_existing"], false);
    EXPECT_EQ(started["persist"], true);
    EXPECT_EQ(started["detail"], addr(listen) + " -> devbox");
    ASSERT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log();

    auto again = d.control(forward("fwd", listen));
    EXPECT_EQ(again["message"], "route fwd already running; reusing existing task");
    EXPECT_EQ(again["reused_existing"], true);
    auto other = forward("fwd", free_port());
    auto refused = d.control(other);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "route fwd is already running with a different spec");
    EXPECT_EQ(d.control(forward("clash", listen))["error"],
              "route fwd already owns forward listener " + addr(listen));

    auto entry = d.route("fwd");
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["state"], "running");
    EXPECT_EQ(entry["readiness"]["phase"], "ready");
    EXPECT_EQ(entry["job_id"], "route:fwd");
    EXPECT_EQ(entry["runtime"]["selected_transport"], "plain-tcp");
    EXPECT_EQ(entry["runtime"]["connection_decision"]["endpoint"], "plain-tcp://" + addr(remote_port_));
    EXPECT_EQ(entry["stats"]["attempts"], 1);
    ASSERT_TRUE(entry["link"].is_object()) << entry.dump(2);  // the framed controller's own status
    EXPECT_EQ(d.control({"status"})["routes"][0]["id"], "fwd");

    // The plan of a target that is not a recorded peer says so.
    auto plan = d.control({"route-plan", "devbox", "-F", "/dev/null"});
    EXPECT_EQ(plan["message"], "route plan generated");
    EXPECT_EQ(plan["plan"]["peer_compatibility"]["status"], "unrecorded");
    EXPECT_EQ(plan["plan"]["route_id"], "local-via-remote:devbox:18080");
    auto stored = json::parse(d.store());
    ASSERT_EQ(stored["routes"].size(), 1u);
    EXPECT_EQ(stored["routes"][0]["id"], "fwd");
    EXPECT_EQ(stored["routes"][0]["spec"]["direction"], "forward");
    struct stat st {};
    ASSERT_EQ(::stat((d.home() + "/routes.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // A clean restart and a kill -9 both bring the stored route back.
    d.control({"shutdown"});
    EXPECT_EQ(d.process().wait(10s), 0);
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(d.log().find("restored persistent route route=fwd"), std::string::npos) << d.log();
    ASSERT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log();
    d.process().stop(9);
    ASSERT_TRUE(d.start()) << d.log();
    ASSERT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log();

    // Restart keeps the creation time; stop frees the address at once.
    const auto created = d.route("fwd")["created_at_unix"];
    auto restarted = d.control({"restart-route", "fwd"});
    EXPECT_EQ(restarted["message"], "route fwd restarted");
    EXPECT_EQ(restarted["persist"], true);
    EXPECT_EQ(d.route("fwd")["created_at_unix"], created);
    auto stopped = d.control({"stop-route", "fwd"});
    EXPECT_EQ(stopped["message"], "route fwd stopped");
    EXPECT_EQ(stopped["removed_persistent"], true);
    EXPECT_EQ(stopped["stop_confirmed"], true);
    EXPECT_EQ(json::parse(d.store())["routes"].size(), 0u);
    auto reuse = d.control(forward("fwd-again", listen));
    EXPECT_EQ(reuse["message"], "route fwd-again started");
    EXPECT_EQ(d.control({"stop-route", "nope"})["error"], "route nope is not running");

    // A volatile route never reaches the file.
    auto volatile_args = forward("tmp", free_port());
    volatile_args.push_back("--volatile");
    EXPECT_EQ(d.control(volatile_args)["persist"], false);
    auto ids = json::parse(d.store())["routes"];
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0]["id"], "fwd-again");
    EXPECT_EQ(d.control({"stop-route", "tmp"})["removed_persistent"], false);
}

TEST_F(DaemonRoutes, DamagedStoreIsSetAsideAndKeptRoutesSurviveSaves) {
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    std::filesystem::create_directories(d.home());
    std::ofstream(d.home() + "/routes.json") << "{\"version\": 1, \"routes\": [";
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(d.log().find("failed to parse persistent route store"), std::string::npos) << d.log();
    bool moved = false;
    for (const auto& e : std::filesystem::directory_iterator(d.home()))
        if (e.path().filename().string().rfind("routes.json.corrupt-", 0) == 0) {
            moved = true;
            EXPECT_EQ(read_file(e.path()), "{\"version\": 1, \"routes\": [");
        }
    EXPECT_TRUE(moved);
    const int first = free_port();
    d.control(forward("kept", first));
    d.control({"shutdown"});
    d.process().wait(10s);

    // Autostart off: the stored route is not run, and a save keeps it.
    ASSERT_TRUE(d.start({"--no-route-autostart"})) << d.log();
    EXPECT_TRUE(d.routes().empty());
    const int second = free_port();
    d.control(forward("new", second));
    auto stored = json::parse(d.store())["routes"];
    ASSERT_EQ(stored.size(), 2u) << d.store();
    EXPECT_EQ(stored[0]["id"], "new");
    EXPECT_EQ(stored[1]["id"], "kept");
    // Stopping the kept route removes it from the file.
    EXPECT_EQ(d.control({"stop-route", "kept"})["removed_persistent"], true);
    stored = json::parse(d.store())["routes"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], "new");
}

// A damaged store that cannot be moved aside (every name it could take, counters included,
// is a directory) is never replaced: the start goes on, and saves fail naming the file,
// which stays as it was.
TEST_F(DaemonRoutes, DamagedStoreThatCannotBeMovedAsideIsNeverReplaced) {
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    std::filesystem::create_directories(d.home());
    const std::string damaged = "{\"version\": 1, \"routes\": [";
    std::ofstream(d.home() + "/routes.json") << damaged;
    const auto now = static_cast<long>(std::time(nullptr));
    for (long secs = now; secs < now + 10; ++secs) {
        const auto taken = d.home() + "/routes.json.corrupt-" + std::to_string(secs);
        std::filesystem::create_directories(taken);
        for (int n = 1; n <= 1000; ++n) std::filesystem::create_directory(taken + "-" + std::to_string(n));
    }
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_NE(d.log().find("route saves are refused until the persistent route store is repaired or removed"),
              std::string::npos)
        << d.log();
    const auto refused = d.control(forward("fwd", free_port()));
    EXPECT_NE(refused.dump().find("refusing to replace persistent route store"), std::string::npos) << refused.dump();
    EXPECT_EQ(d.store(), damaged);
}

// A small tmpfs at `path` (needs root), unmounted when it goes; fill() takes every free
// block, as a full disk would.
class SmallDisk {
public:
    explicit SmallDisk(std::string path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_);
        mounted_ = run({"mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", path_}, 30s).exit_code == 0;
    }
    ~SmallDisk() {
        if (mounted_) run({"umount", path_}, 30s);
    }
    bool mounted() const { return mounted_; }
    void fill() {
        std::ofstream out(filler(), std::ios::binary);
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 1024 && out.write(chunk.data(), chunk.size()).flush(); ++i) {
        }
    }
    void free() { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return path_ + "/filler"; }
    std::string path_;
    bool mounted_ = false;
};

std::vector<std::string> temp_files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename());
    return out;
}

// On a full disk a route command that cannot save routes.json is taken back, so what runs
// and what comes back after a restart agree; once there is room again the same commands work.
KVN_CASE_LABELS(DaemonRoutes, RouteCommandsWhoseSaveFailsOnAFullDiskAreUndone, "root");
TEST_F(DaemonRoutes, RouteCommandsWhoseSaveFailsOnAFullDiskAreUndone) {
    KVN_NEEDS_ROOT("to mount a tmpfs");
    SmallDisk disk(dir_ / "home");
    ASSERT_TRUE(disk.mounted());
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start()) << d.log();
    const int first = free_port(), second = free_port();
    EXPECT_EQ(d.control(forward("t1", first))["ok"], true);
    ASSERT_TRUE(eventually([&] { return curl_ok(first); }, 15s)) << d.log();

    disk.fill();
    const auto refused = d.control(forward("t2", second));
    EXPECT_EQ(refused["ok"], false) << refused.dump(2);
    const std::string not_started = "route t2 was not started: failed to write persistent route store " +
                                    d.home() + "/routes.json: ";
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with(not_started)) << refused.dump(2);
    EXPECT_NE(refused["error"].get<std::string>().find("No space left on device"), std::string::npos);
    EXPECT_EQ(d.route("t2"), nullptr);
    EXPECT_TRUE(wait_for_port_closed(second)) << d.log();

    const auto kept = d.control({"stop-route", "t1"});
    EXPECT_EQ(kept["ok"], false) << kept.dump(2);
    EXPECT_TRUE(kept["error"].get<std::string>().starts_with("route t1 is still running: failed to write")) << kept.dump(2);
    EXPECT_EQ(d.route("t1")["state"], "running");
    EXPECT_TRUE(curl_ok(first)) << d.log();
    auto stored = json::parse(d.store())["routes"];
    ASSERT_EQ(stored.size(), 1u) << d.store();
    EXPECT_EQ(stored[0]["id"], "t1");
    EXPECT_EQ(temp_files_in(d.home()), std::vector<std::string>{});

    disk.free();
    const auto stopped = d.control({"stop-route", "t1"});
    EXPECT_EQ(stopped["message"], "route t1 stopped") << stopped.dump(2);
    EXPECT_EQ(stopped["removed_persistent"], true);
    EXPECT_EQ(json::parse(d.store())["routes"], json::array());
    EXPECT_EQ(d.control(forward("t2", second))["message"], "route t2 started");
    EXPECT_EQ(json::parse(d.store())["routes"][0]["id"], "t2");
    EXPECT_EQ(d.control({"shutdown"})["ok"], true);
    EXPECT_EQ(d.process().wait(10s), 0);
}

// A shutdown sent to a route's own control endpoint ends that run only: the supervisor
// starts the route again and it serves.
TEST_F(DaemonRoutes, ShutdownOnTheRoutesControlEndpointEndsOnlyThatRun) {
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start()) << d.log();
    const int listen = free_port();
    d.control(forward("seed", listen));
    auto proxy = json::parse(d.store())["routes"][0]["spec"]["proxy"];
    d.control({"stop-route", "seed"});
    const int control_port = free_port();
    proxy["control_listen"] = addr(control_port);
    json request{{"cmd", "route_start"}, {"id", "ctl"}, {"direction", "forward"}, {"proxy", proxy}};
    EXPECT_EQ(d.control({"send", request.dump()})["message"], "route ctl started");
    ASSERT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log();
    ASSERT_TRUE(wait_for_port(control_port));
    auto answer = run({"python3", "-c",
                       "import socket,sys; s=socket.create_connection(('127.0.0.1', int(sys.argv[1]))); "
                       "s.sendall(b'shutdown\\n'); print(s.recv(4096).decode())",
                       std::to_string(control_port)},
                      20s);
    EXPECT_NE(answer.out.find("shutdown requested"), std::string::npos) << answer.out << answer.err;
    ASSERT_TRUE(eventually([&] { return d.route("ctl")["stats"]["restart_count"] == 1; }, 15s))
        << d.route("ctl").dump(2);
    ASSERT_TRUE(eventually([&] { return d.route("ctl")["state"] == "running" && curl_ok(listen); }, 15s))
        << d.route("ctl").dump(2) << d.log();
    EXPECT_NE(d.log().find("route task exited cleanly; restarting route=ctl"), std::string::npos);
}

// An ssh-native route to a real sshd: curl through it, its decision in the status, and a
// stop that ends its listener.
KVN_CASE_LABELS(DaemonRoutes, SshNativeRouteCarriesTrafficAndShowsItsSessions, "sshd");
TEST_F(DaemonRoutes, SshNativeRouteCarriesTrafficAndShowsItsSessions) {
    kvn_test::TempDir ssh_dir;
    auto user_key = kvn_test::generate_key(ssh_dir / "id_ed25519");
    kvn_test::Sshd sshd(ssh_dir / "sshd", {user_key.public_line});
    kvn_test::write_file(ssh_dir / "known_hosts", sshd.known_hosts_line() + "\n");
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start()) << d.log();
    const int listen = free_port();
    auto started = d.control({"forward", "127.0.0.1", "--remote-transport", "ssh-native", "-p",
                              std::to_string(sshd.port()), "-i", user_key.private_key.string(), "--known-hosts",
                              (ssh_dir / "known_hosts").string(), "--listen", addr(listen), "--id", "native"});
    EXPECT_EQ(started["message"], "route native started") << started.dump(2);
    ASSERT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log() << sshd.log();
    auto entry = d.route("native");
    EXPECT_EQ(entry["runtime"]["selected_transport"], "ssh-native");
    EXPECT_EQ(entry["runtime"]["ssh_mode"], "native-direct-tcpip");
    auto stopped = d.control({"stop-route", "native"});
    ASSERT_TRUE(stopped.is_object()) << d.log();
    EXPECT_EQ(stopped["stop_confirmed"], true);
    EXPECT_FALSE(eventually([&] { return curl_ok(listen); }, 1s));
}

// Out of descriptors, an ssh-native route's listener waits and serves again once the
// idle connections are gone.
KVN_CASE_LABELS(DaemonRoutes, SshNativeListenerSurvivesAFloodBeyondTheDescriptorLimit, "sshd");
TEST_F(DaemonRoutes, SshNativeListenerSurvivesAFloodBeyondTheDescriptorLimit) {
    kvn_test::TempDir ssh_dir;
    auto user_key = kvn_test::generate_key(ssh_dir / "id_ed25519");
    kvn_test::Sshd sshd(ssh_dir / "sshd", {user_key.public_line});
    kvn_test::write_file(ssh_dir / "known_hosts", sshd.known_hosts_line() + "\n");
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start({}, 96)) << d.log();
    const int listen = free_port();
    d.control({"forward", "127.0.0.1", "--remote-transport", "ssh-native", "-p", std::to_string(sshd.port()), "-i",
               user_key.private_key.string(), "--known-hosts", (ssh_dir / "known_hosts").string(), "--listen",
               addr(listen), "--id", "native"});
    ASSERT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log() << sshd.log();
    {
        Flood flood(listen, 200);
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(d.process().running()) << d.log();
    }
    EXPECT_TRUE(eventually([&] { return curl_ok(listen); }, 15s)) << d.log();
    EXPECT_NE(d.log().find("trying again in"), std::string::npos) << d.log();
    EXPECT_EQ(d.route("native")["state"], "running") << d.route("native").dump(2);
}

TEST_F(DaemonRoutes, FailingRouteIsRestartedWithBackoff) {
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start()) << d.log();
    // A quic-native route without a CA cannot start a pool: every run fails at once.
    d.control({"forward", "devbox", "--remote-transport", "quic-native", "--remote-quic", "192.0.2.1:19444", "--listen",
               addr(free_port()), "--id", "q"});
    ASSERT_TRUE(eventually([&] { return d.route("q")["stats"]["restart_count"] >= 3; }, 20s)) << d.route("q").dump(2);
    auto q = d.route("q");
    EXPECT_EQ(q["state"], "restarting");
    EXPECT_EQ(q["stats"]["last_event"], "route task restarting in 4s");
    EXPECT_TRUE(q["last_error"].is_string());
    EXPECT_EQ(q["readiness"]["retry_count"], q["stats"]["restart_count"]);
    EXPECT_EQ(q["readiness"]["blocker"], q["last_error"]);
    EXPECT_NE(d.log().find("route task failed; restarting route=q"), std::string::npos);
}

// A node of the earlier link handshake as a client of this build meets it: TLS, then it
// takes the first bytes (the token) for its hello's magic and closes.
constexpr const char* earlier_tls_node =
    "import socket, ssl, sys\n"
    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
    "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
    "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(16)\n"
    "while True:\n"
    "    c, _ = s.accept(); c.settimeout(10)\n"
    "    try:\n"
    "        t = ctx.wrap_socket(c, server_side=True); t.recv(4); t.close()\n"
    "    except Exception:\n"
    "        c.close()\n";

// A route whose every bridge connect fails runs, but is not ready: its readiness names
// the link's error and the repair; the supervisor's state stays as it is.
TEST_F(DaemonRoutes, ARouteWhoseLinkCannotComeUpIsNotReady) {
    RouteDaemon d(dir_ / "home", dir_ / "daemon.log");
    ASSERT_TRUE(d.start()) << d.log();
    const Pki pki(dir_.path());
    pki.ca("ca", "/CN=kvn test ca");
    pki.leaf("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    const int earlier_port = free_port(), closed_port = free_port();
    Process earlier({"python3", "-c", earlier_tls_node, std::to_string(earlier_port), pki.at("server.pem"),
                     pki.at("server.key")},
                    dir_ / "earlier.log");
    ASSERT_TRUE(wait_for_port(earlier_port)) << read_file(dir_ / "earlier.log");
    const auto route = [&](const std::string& id, std::vector<std::string> link) {
        std::vector<std::string> args = {"forward", "devbox", "--listen", addr(free_port()), "--id", id,
                                         "--remote-token", remote_token};
        args.insert(args.end(), link.begin(), link.end());
        return args;
    };
    struct Case {
        const char* id;
        std::vector<std::string> args;
        bool up;
        const char* phase;
        const char* next_action;
    } cases[] = {
        {"up", forward("up", free_port()), true, "ready", "none"},
        {"earlier",
         route("earlier", {"--remote-transport", "tls-tcp", "--remote-tls", addr(earlier_port), "--remote-ca",
                           pki.at("ca.pem")}),
         false, "blocked", "peer-update"},
        {"refused",
         route("refused", {"--remote-transport", "plain-tcp", "--allow-plain-tcp", "--remote-tcp", addr(closed_port)}),
         false, "blocked", "check-peer-link"},
    };
    for (const auto& c : cases) d.control(c.args);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        json r;
        ASSERT_TRUE(eventually(
            [&] {
                r = d.route(c.id);
                const auto& link = r["link"];
                return link.is_object() && (c.up ? link["connected"] == true
                                                 : link["failed_connects"].get<int>() > 0 &&
                                                       link["pool_degraded_reason"] == "all_workers_unavailable");
            },
            15s))
            << r.dump(2);
        EXPECT_EQ(r["state"], "running");
        EXPECT_EQ(r["readiness"]["state"], "running");
        EXPECT_EQ(r["readiness"]["phase"], c.phase);
        EXPECT_EQ(r["readiness"]["next_action"], c.next_action);
        if (c.up) EXPECT_TRUE(r["readiness"]["blocker"].is_null()) << r.dump(2);
        else EXPECT_EQ(r["readiness"]["blocker"], r["link"]["last_error"]) << r.dump(2);
    }
    const auto earlier_error = d.route("earlier")["readiness"]["blocker"].get<std::string>();
    EXPECT_NE(earlier_error.find("peer-update"), std::string::npos) << earlier_error;
}

}  // namespace
}  // namespace kestovarn::test
