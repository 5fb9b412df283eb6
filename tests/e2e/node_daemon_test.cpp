// The real `kestovarn node daemon` end to end: raw control requests from a small python3
// client with exact replies, `kestovarn node control` as the client, a profile instance
// carrying curl traffic to `kestovarn remote`, `kestovarn proxy` over plain TCP, TLS and
// QUIC into the daemon's listeners, two daemons reporting to each other, and the control
// socket's mode against another user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "e2e/node_fixture.hpp"
#include "support/labels.hpp"
#include "support/process.hpp"
#include "support/staging.hpp"
#include "support/temporary_user.hpp"

namespace kestovarn::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sixty-four hex digits, so it can be pasted between quotes in TOML and JSON text without
// escaping. Daemons get it as --token, proxies and the remote helper as their token argument, and
// two tests write it into config files. The tests that need a wrong token use other words.
constexpr const char* token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Hands the script the socket, the path of the daemon's config.toml and one token argument. A
// daemon run without a token gets "-" in that place. The script does its own checking, so callers
// look at the exit code and print its output when that is not zero. The limit is far longer than
// for other clients, 120 seconds.
RunResult raw_client(const Daemon& d, const std::string& token_arg) {
    return run({"python3", std::string(KVN_SOURCE_DIR) + "/tests/e2e/node_control_raw.py", d.socket(),
                d.home() + "/config.toml", token_arg},
               120s);
}

TEST(NodeDaemon, RawRequestsGetTheirExactRepliesAndShutdownExitsZero) {
    TempDir dir;
    Daemon d(dir, "raw");
    ASSERT_TRUE(d.ready()) << d.log();
    struct stat st {};
    ASSERT_EQ(::stat(d.socket().c_str(), &st), 0);
    // st_mode also holds the file type bits, so the mask keeps just the permissions. 0600 lets the
    // owner read and write and gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto r = raw_client(d, "-");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << d.log();
    // The exit code above covers what the client saw; this looks at the daemon's own record of a
    // request that was not valid UTF-8. It has to follow raw_client, which sends that request.
    EXPECT_NE(d.log().find("node control request failed error=invalid utf-8 control request"), std::string::npos)
        << d.log();

    // The whole text is compared, not the parsed JSON, so the order of the fields, the two-space
    // indent and the final newline are all part of what is fixed here.
    auto shutdown = d.control({"shutdown"});
    EXPECT_EQ(shutdown.exit_code, 0) << shutdown.err;
    EXPECT_EQ(shutdown.out, "{\n  \"api_version\": 1,\n  \"ok\": true,\n  \"message\": \"node shutdown requested\"\n}\n");
    // The exit has to be waited for before the checks below: until the process has ended it could
    // still answer a status request, and the last expectation would depend on timing.
    EXPECT_EQ(d.process().wait(10s), 0) << d.log();
    // The socket file stays; nobody answers on it.
    EXPECT_TRUE(std::filesystem::exists(d.socket()));
    // A socket path outlives the process that bound it, so the client finds the file but nobody
    // accepts the connection, and it must report that with a non-zero exit.
    EXPECT_NE(d.control({"status"}).exit_code, 0);
}

// Both store files are written before the daemon is created, as if an earlier run had stopped in
// the middle of an update. The test then follows that one update through the state file, the job,
// its events and the status reply.
TEST(NodeDaemon, StartIsRecordedAndAStagedUpdateCompletes) {
    TempDir dir;
    // The directory must be named "home-" plus the name given to Daemon below. With another name
    // the daemon would start in an empty home and find no staged update.
    const auto home = dir / "home-upd";
    std::filesystem::create_directories(home);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the daemon starts. It describes a degraded daemon whose update waits in the
    // restart_daemon phase.
    std::ofstream(home + "/daemon_state.json")
        << R"({"version":1,"daemon":{"schema_version":1,"version":"0.1.1","health":"degraded",)"
           R"("update_state":"restart_daemon","update":null,"started_at_unix":1,"updated_at_unix":1}})";
    // The matching job has the same phase, stands at 80 percent and tells its reader to wait. The
    // list of events is empty, which is what makes the count of one event further down meaningful.
    std::ofstream(home + "/jobs.json")
        << R"({"version":1,"jobs":{"self-update:pending":{"id":"self-update:pending","kind":"self_update",)"
           R"("state":"running","phase":"restart_daemon","progress":80,"next_action":"wait",)"
           R"("created_at_unix":1,"updated_at_unix":1}},"events":[]})";
    Daemon d(dir, "upd");
    ASSERT_TRUE(d.ready()) << d.log();
    // Read from disk, not asked over the socket: this shows that the daemon saved the new state by
    // the time it was ready. The health goes from degraded to healthy, and the update from null to
    // an object with a message.
    auto state = json::parse(read_file(home + "/daemon_state.json"), nullptr, false);
    EXPECT_EQ(state["daemon"]["health"], "healthy") << state.dump();
    EXPECT_EQ(state["daemon"]["update_state"], "healthy");
    EXPECT_EQ(state["daemon"]["update"]["message"], "daemon restarted after staged update");
    EXPECT_EQ(state["daemon"]["control_endpoint"], d.endpoint());
    EXPECT_EQ(state["daemon"]["name"], "upd");
    // The id is the one seeded in jobs.json. The job goes from running at 80 to healthy at 100,
    // and next_action, which said "wait", must be gone rather than left with an old value.
    auto job = d.control_json({"send", R"({"cmd":"job_status","id":"self-update:pending"})"});
    EXPECT_EQ(job["job"]["state"], "healthy") << job.dump();
    EXPECT_EQ(job["job"]["progress"], 100);
    EXPECT_FALSE(job["job"].contains("next_action"));
    auto events = d.control_json({"send", R"({"cmd":"job_events","id":"self-update:pending"})"});
    // Completing the update adds one event to the empty seeded list. A second one would mean that
    // the completion had been recorded twice. The assertion also guards the index used on the next
    // line.
    ASSERT_EQ(events["events"].size(), 1u) << events.dump();
    EXPECT_EQ(events["events"][0]["message"], "daemon self-update completed after restart");
    // The same result has to show in three parts of the status reply: the count of healthy jobs,
    // the stored daemon state and the update state.
    auto status = d.control_json({"status"});
    EXPECT_EQ(status["daemon"]["jobs_summary"]["healthy"], 1);
    EXPECT_EQ(status["daemon_state"]["health"], "healthy");
    EXPECT_EQ(status["daemon"]["update_state"]["state"], "healthy");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(NodeDaemon, TokenIsCheckedPerRequestAndRotationTakesEffectAtOnce) {
    TempDir dir;
    // The token comes from the command line and not from a config file, which is why a client that
    // is given none has nothing to send until the rotation below has saved one.
    Daemon d(dir, "tok", {"--token", token});
    ASSERT_TRUE(d.ready()) << d.log();
    auto r = raw_client(d, token);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // --token wins; with none the request has no auth_token and is refused.
    auto refused = d.control_json({"status"});
    EXPECT_EQ(refused.value("code", ""), "unauthorized") << refused.dump();
    auto status = d.control_json({"--token", token, "status"});
    EXPECT_EQ(status["auth"]["control_token"], true);
    // A token given with --token counts as generation 1, so the first rotation must answer with 2.
    EXPECT_EQ(status["auth"]["token_generation"], 1);

    // The rotation itself is authorised by the old token. Its reply is where the new one is read
    // from, and it is kept in `fresh` to compare it with the old one and to stop the daemon at the
    // end.
    auto rotated = d.control_json({"--token", token, "token-rotate"});
    ASSERT_EQ(rotated.value("ok", false), true) << rotated.dump();
    const auto fresh = rotated["token"].get<std::string>();
    EXPECT_NE(fresh, token);
    EXPECT_EQ(rotated["token_metadata"]["generation"], 2);
    // The very next request with the old token fails, without a restart. The wording tells two
    // cases apart: a wrong token is "invalid", while a request that carries none is told that a
    // token is required.
    EXPECT_EQ(d.control_json({"--token", token, "status"}).value("error", ""), "invalid node control token");
    // config.toml now holds the new token, which node control reads by default.
    EXPECT_EQ(d.control_json({"status"}).value("kind", ""), "node");
    // send: an auth_token in the text wins; an array goes out unchanged.
    EXPECT_EQ(d.control_json({"send", R"({"cmd":"status","auth_token":"wrong"})"}).value("error", ""),
              "invalid node control token");
    // The same command without an auth_token of its own succeeds, so here the client adds the
    // token it read from config.toml.
    EXPECT_EQ(d.control_json({"send", R"({"cmd":"status"})"}).value("kind", ""), "node");
    // An array has no place for an auth_token field, so the daemon sees a request without a token
    // and says that one is required, not that it is invalid.
    EXPECT_EQ(d.control_json({"send", "[1,2]"}).value("error", ""), "node control token is required");
    // This uses control and not control_json because there is no reply to parse: text that is not
    // JSON ends the client with exit code 1 and a message on stderr.
    auto bad = d.control({"send", "{not json"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("invalid node control JSON"), std::string::npos) << bad.err;
    EXPECT_EQ(d.control({"--token", fresh, "shutdown"}).exit_code, 0);
    EXPECT_EQ(d.process().wait(10s), 0);
}

TEST(NodeDaemon, FailedTokenRotationKeepsTheOldTokenEverywhere) {
    TempDir dir;
    // A config.toml that cannot be read: the daemon runs on the defaults and never saves.
    std::filesystem::create_directories(dir / "home-cfg/config.toml/inside");
    // The token has to come from the command line, since config.toml is a directory here and gives
    // none. The name "cfg" leads the daemon to the home prepared above.
    Daemon d(dir, "cfg", {"--token", token});
    ASSERT_TRUE(d.ready()) << d.log();
    // A rotation must save the new token before it can count. The save is refused here, so the
    // request has to fail as a whole.
    auto rotated = d.control_json({"--token", token, "token-rotate"});
    EXPECT_EQ(rotated.value("code", ""), "request_failed") << rotated.dump();
    // The answer carries the cause too.
    EXPECT_EQ(rotated.value("error", ""),
              "refusing to write config.toml: it failed to load and this run uses CLI values only: failed to read " +
                  (dir / "home-cfg/config.toml") + ": Is a directory (os error 21)");
    // The old token is still accepted and the generation is still 1, so the failed save left
    // nothing changed in memory either. Otherwise the owner would be locked out by a token that no
    // file holds.
    auto status = d.control_json({"--token", token, "status"});
    EXPECT_EQ(status.value("ok", false), true) << status.dump();
    EXPECT_EQ(status["auth"]["token_generation"], 1);
    // The inner directory is checked too: a daemon that removed or replaced what stood at
    // config.toml would have lost it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home-cfg/config.toml/inside"));
    EXPECT_EQ(d.control({"--token", token, "shutdown"}).exit_code, 0);
}

// A token in config.toml without metadata: the daemon runs on generation 1 (completed in
// memory) and each rotation raises that by one.
TEST(NodeDaemon, RotationsOfAFileTokenWithoutMetadataCountOnFromTheRunningGeneration) {
    TempDir dir;
    // No --token argument this time: the fourth argument is the text of config.toml, with a token
    // and no generation beside it.
    Daemon d(dir, "gen", {}, std::string("[daemon]\ntoken = \"") + token + "\"\n");
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(d.control_json({"status"})["auth"]["token_generation"], 1);
    // Two rounds are needed. The daemon runs on 1, the first rotation gives 2 and the second 3; a
    // count started afresh from the file each time would not get that far. The status calls pass
    // no token, so they also show that the client finds the newly saved one in config.toml after
    // each rotation.
    for (const int generation : {2, 3}) {
        auto rotated = d.control_json({"token-rotate"});
        ASSERT_EQ(rotated.value("ok", false), true) << rotated.dump();
        EXPECT_EQ(rotated["token_metadata"]["generation"], generation) << rotated.dump();
        EXPECT_EQ(d.control_json({"status"})["auth"]["token_generation"], generation);
    }
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// A daemon started with no token anywhere, then `config init` beside it: the first peer
// operation that needs a token takes the one config.toml now holds, so the owner's
// commands (which send that token) keep working.
TEST(NodeDaemon, ADaemonWithoutATokenTakesTheOneConfigInitWrote) {
    TempDir dir;
    Daemon d(dir, "init");
    ASSERT_TRUE(d.ready()) << d.log();
    // KESTOVARN_HOME points `config init` at the running daemon's home, so the file appears beside
    // a daemon that started without it.
    const auto init = run({KVN_BINARY, "config", "init"}, 20s, {}, {{"KESTOVARN_HOME", d.home()}});
    ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
    const auto written = read_file(d.home() + "/config.toml");
    // If init wrote no token, the steps below would pass without testing anything, hence an
    // assertion here.
    ASSERT_NE(written.find("token"), std::string::npos) << written;
    const auto update =
        d.control_json({"peer-update", "127.0.0.1", "--port", "1", "--user", "root", "--alias", "y"});
    EXPECT_EQ(update.value("ok", false), true) << update.dump();
    // From now on the client sends the token out of config.toml. The daemon must have taken that
    // same one: control_token is true, and this request, which names no token itself, is accepted.
    const auto status = d.control_json({"status"});
    EXPECT_EQ(status.value("kind", ""), "node") << status.dump();
    EXPECT_EQ(status["auth"]["control_token"], true);
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// Writers killed before their rename (a token rotation, for one) leave hidden copies of a
// store; the next start removes those of its own store names whose writer is gone.
TEST(NodeDaemon, StartRemovesTheTemporaryFilesOfKilledWriters) {
    TempDir dir;
    // Must be "home-" plus the daemon's name, and filled before the start, because the removal is
    // part of starting.
    const auto home = dir / "home-tmp";
    std::filesystem::create_directories(home);
    // Linux gives out process ids below pid_max, so one above it belongs to nobody. With a pid_max
    // of 4194304 the dead writer's id becomes 4194305.
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    const auto dead = std::to_string(pid_max + 1);  // no process can have it
    std::vector<std::string> stale;
    // A temporary name is a dot, the store's name, the writer's process id, one more number and
    // ".tmp", for example ".jobs.json.4194305.1767139200123456789.tmp". All six store names are
    // tried, since a store left out of the removal would keep its leftovers.
    for (const char* name : {"config.toml", "jobs.json", "daemon_state.json", "sessions.json", "peers.json",
                             "routes.json"})
        stale.push_back("." + std::string(name) + "." + dead + ".1767139200123456789.tmp");
    // Not ours to remove: a live writer's file, and files of other names.
    const std::vector<std::string> others = {".config.toml." + std::to_string(::getpid()) + ".1.tmp", "notes.tmp",
                                             ".other.json." + dead + ".1.tmp"};
    for (const auto& name : stale) std::ofstream(home + "/" + name) << "[daemon]\ntoken = \"" << token << "\"\n";
    for (const auto& name : others) std::ofstream(home + "/" + name) << "x";
    Daemon d(dir, "tmp");
    ASSERT_TRUE(d.ready()) << d.log();
    // There is no waiting here: the leftovers must be gone by the time the daemon counts as ready.
    // The files in `others` each miss one condition, a dead writer, the form of the name or a
    // known store, and must still exist.
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(home + "/" + name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(home + "/" + name)) << name;
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// A client that sends its request and goes away before the answer: the write fails and the
// warning carries the error's own message, without the library's source location.
TEST(NodeDaemon, AnAnswerNobodyReadsIsLoggedWithItsOutermostMessage) {
    TempDir dir;
    Daemon d(dir, "gone");
    ASSERT_TRUE(d.ready()) << d.log();
    // The client sends the bare word "status" and a newline, then closes without reading, so the
    // daemon may find the other end gone when it writes its answer.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b'status\\n'); s.close()\n";
    bool logged = false;
    // Whether the daemon writes before or after the client has closed is a race, and a write that
    // wins it succeeds and logs nothing. So the client is run up to 50 times, with a wait of 200
    // ms for the log line after each run, until the failure is seen once.
    for (int i = 0; i < 50 && !logged; ++i) {
        EXPECT_EQ(run({"python3", "-c", script, d.socket()}, 30s).exit_code, 0);
        logged = d.wait_for_log("node control request failed error=Broken pipe", 200ms);
    }
    ASSERT_TRUE(logged) << d.log();
    const auto log = d.log();
    // Cuts the text from the match to the end of its line, so the comparison below also fails if
    // anything follows the error number.
    const auto at = log.find("node control request failed error=Broken pipe");
    const auto line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line, "node control request failed error=Broken pipe (os error 32)");
    EXPECT_EQ(log.find("[system:"), std::string::npos) << log;
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// The test has two halves: without a token the daemon must refuse to start on a TCP endpoint, and
// with one it must serve there and describe that endpoint correctly.
TEST(NodeDaemon, TcpControlEndpointNeedsAToken) {
    TempDir dir;
    const int port = free_port();
    // Neither the arguments nor the new home hold a token, so the program ends by itself with exit
    // code 1, and run can simply wait for it.
    auto r = run({KVN_BINARY, "node", "daemon", "--control", "tcp://" + addr(port)}, 20s, {},
                 {{"KESTOVARN_HOME", dir / "home"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("a TCP control endpoint requires a daemon token (--token or [daemon] token)"), std::string::npos)
        << r.err;

    Process daemon({KVN_BINARY, "node", "daemon", "--control", addr(port), "--token", token, "--name", "t"},
                   dir / "tcp.log", {{"KESTOVARN_HOME", dir / "home"}});
    ASSERT_TRUE(wait_for_port(port)) << read_file(dir / "tcp.log");
    auto nodes = run({KVN_BINARY, "node", "control", "--endpoint", addr(port), "--token", token, "nodes"}, 20s, {},
                     {{"KESTOVARN_HOME", dir / "home"}});
    auto doc = json::parse(nodes.out, nullptr, false);
    EXPECT_EQ(doc["nodes"][0]["control_endpoint"], "tcp://" + addr(port)) << nodes.out;
    auto status = json::parse(run({KVN_BINARY, "node", "control", "--endpoint", addr(port), "--token", token, "status"},
                                  20s, {}, {{"KESTOVARN_HOME", dir / "home"}})
                                  .out,
                              nullptr, false);
    // Taken by position, so the order of the dependency list is fixed along with its contents, and
    // so is its length of ten a few lines down. A dependency added to the daemon needs a change
    // here.
    const auto& endpoint_probe = status["dependencies"][1];
    EXPECT_EQ(endpoint_probe["name"], "private_control_endpoint");
    // A TCP endpoint cannot count as a private one, so even with a token this entry is "blocked"
    // and offers a repair action.
    EXPECT_EQ(endpoint_probe["state"], "blocked");
    EXPECT_EQ(endpoint_probe["message"], "tcp://" + addr(port));
    EXPECT_EQ(endpoint_probe["repair_action"]["id"], "repair_daemon_acl") << endpoint_probe.dump();
    EXPECT_EQ(status["dependencies"].size(), 10u);
    // node-stop with "self" goes to the same daemon and gets the same answer as shutdown; the
    // process then has to exit with 0.
    auto ensure = run({KVN_BINARY, "node", "control", "--endpoint", addr(port), "--token", token, "node-stop", "self"},
                      20s, {}, {{"KESTOVARN_HOME", dir / "home"}});
    EXPECT_NE(ensure.out.find("node shutdown requested"), std::string::npos) << ensure.out;
    EXPECT_EQ(daemon.wait(10s), 0);
}

// Two kinds of bad option are treated differently: a zero interval stops the start with an error,
// while values that are too large are quietly lowered and the daemon runs.
TEST(NodeDaemon, QuicOptionsAreCheckedAndCappedAtStart) {
    TempDir dir;
    auto zero = run({KVN_BINARY, "node", "daemon", "--control", "unix://" + (dir / "z.sock"),
                     "--quic-keep-alive-interval-secs", "0"},
                    20s, {}, {{"KESTOVARN_HOME", dir / "home-z"}});
    EXPECT_EQ(zero.exit_code, 1);
    EXPECT_NE(zero.err.find("quic_keep_alive_interval_secs must be greater than zero"), std::string::npos) << zero.err;

    // Both values lie above their caps: 10000 streams become 4096, and a window of 300000000 bytes
    // becomes 268435456, which is 256 MiB.
    Daemon d(dir, "caps", {"--quic-max-bidi-streams", "10000", "--quic-receive-window", "300000000"});
    ASSERT_TRUE(d.ready()) << d.log();
    auto status = d.control_json({"status"});
    EXPECT_EQ(status["quic_max_bidi_streams"], 4096);
    EXPECT_EQ(status["quic_receive_window"], 268435456);
    // The capped number also has to appear among the transport options, so the top-level field and
    // the runtime section cannot disagree.
    EXPECT_EQ(status["quic_runtime"]["transport_options"]["max_bidi_streams"], 4096);
    // Null means that the setting is not known, which is different from false. The source field
    // then starts with "unknown: " and goes on with the reason.
    EXPECT_EQ(status["quic_udp_gso"], nullptr);
    EXPECT_TRUE(status["quic_udp_gso_source"].get<std::string>().starts_with("unknown: "));
    // An empty daemon: empty lists and objects, a summary of zeros, the update state idle.
    for (const char* key : {"routes", "transport_decision", "jobs", "proxy_sessions", "running", "profiles", "peers"})
        EXPECT_EQ(status[key], json::array()) << key;
    EXPECT_EQ(status["peer_reports"], json::object());
    // The whole object is compared, so an extra key fails the test just as a wrong value does. The
    // same holds for the summary below.
    EXPECT_EQ(status["daemon"]["update_state"], json({{"last_job", nullptr}, {"state", "idle"}}));
    EXPECT_EQ(status["daemon"]["jobs_summary"],
              json({{"failed", 0}, {"healthy", 0}, {"queued", 0}, {"running", 0}, {"total", 0}}));
    // The id ends with the user's name and the endpoint. The name is known here just for root, so
    // for other users the second condition lets the check pass.
    EXPECT_TRUE(status["service_instance_id"].get<std::string>().ends_with("@root:" + d.endpoint()) ||
                ::geteuid() != 0)
        << status["service_instance_id"];
    // Counts the top-level fields of the reply. A field added to or dropped from status has to be
    // matched by a change of this number.
    EXPECT_EQ(status.size(), 50u);
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

// A peer listener that cannot start (refused on a reachable address without a proof, its
// port taken, no certificate) is logged as a failed task, and the start line, `status` and
// the descriptor name only the listeners that did start; the daemon goes on.
TEST(NodeDaemon, OnlyTheListenersThatStartedAreShownAndTheDaemonGoesOn) {
    TempDir dir;
    const auto certs = make_certs(dir);
    int taken_port = 0;
    // The port number comes back through taken_port, and the descriptor stays open so that the
    // first case finds its port in use.
    const int taken = bind_loopback(SOCK_STREAM, taken_port);
    ASSERT_GE(taken, 0);
    // Closes the socket on every way out of the test, including the early return that a failed
    // ASSERT makes.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{taken};
    // Binding alone is not enough: Linux can let two sockets that set SO_REUSEADDR bind the same
    // port as long as neither is listening.
    ASSERT_EQ(listen(taken, 1), 0);
    const int tls_port = free_port(), quic_port = free_port(), tcp_port = free_port();
    const json null;
    // One row is one daemon start: its arguments, the failures its log must name, and what the
    // start line, status and descriptor may then show. A null stands for a listener that did not
    // start.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> failures;  // in the log
        // The text ends after the TLS field, so the start line is not checked for QUIC here; the
        // quic_transport field of status covers that. In the first row QUIC is the one listener
        // that runs.
        std::string shown;                  // the start line's listener fields
        json transport, tls_transport, quic_transport, protocols;
    } cases[] = {
        {"refused-and-taken",
         {"--transport", addr(taken_port), "--tls-transport", "0.0.0.0:" + std::to_string(tls_port), "--quic-transport",
          addr(quic_port), "--tls-cert", certs.cert, "--tls-key", certs.key},
         {"task=transport error=failed to bind node transport listener " + addr(taken_port),
          "task=tls_transport error=the TLS transport requires a shared token"},
         "transport=none tls_transport=none", null, null, addr(quic_port), json::array({"quic"})},
        {"without-certificate",
         {"--transport", addr(tcp_port), "--tls-transport", addr(tls_port), "--quic-transport", addr(quic_port)},
         {"task=tls_transport error=--tls-cert is required with --tls-transport",
          "task=quic_transport error=--tls-cert is required with --quic-transport"},
         "transport=" + addr(tcp_port) + " tls_transport=none", addr(tcp_port), null, null, json::array({"plain-tcp"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d(dir, c.name, c.args);
        ASSERT_TRUE(d.ready()) << d.log();
        // The log is read without waiting, so listener failures have to be logged before the
        // daemon counts as ready.
        for (const auto& failure : c.failures)
            EXPECT_NE(d.log().find("node daemon task failed " + failure), std::string::npos) << failure << d.log();
        const auto log = d.log();
        const auto start = log.find("node daemon started");
        const auto line = log.substr(start, log.find('\n', start) - start);
        EXPECT_NE(line.find(" control=" + d.endpoint() + " " + c.shown), std::string::npos) << line;
        const auto status = d.control_json({"status"});
        EXPECT_EQ(status.value("ok", false), true);
        EXPECT_EQ(status["transport"], c.transport) << status.dump();
        EXPECT_EQ(status["tls_transport"], c.tls_transport) << status.dump();
        EXPECT_EQ(status["quic_transport"], c.quic_transport) << status.dump();
        // The descriptor is what others learn about this node, so it must list the protocols of
        // running listeners and not the requested ones: "quic" alone in the first row and
        // "plain-tcp" alone in the second.
        EXPECT_EQ(d.control_json({"descriptor"})["transport_protocols"], c.protocols);
        EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
        EXPECT_EQ(d.process().wait(10s), 0);
    }
}

// The same in a namespace of the test's own whose loopback device also holds 10.99.0.1:
// without a token or a client CA both listeners on that reachable address are refused,
// nothing listens there, and nothing is announced.
KVN_CASE_LABELS(NodeDaemon, ListenersRefusedOnANamespaceAddressAreNotAnnounced, "root");
TEST(NodeDaemon, ListenersRefusedOnANamespaceAddressAreNotAnnounced) {
    KVN_NEEDS_ROOT("to create a network namespace");
    // The process id keeps test runs at the same time apart, and the remainder keeps the name
    // short: 4123456 gives "kvn-nd-23456".
    const std::string ns = "kvn-nd-" + std::to_string(getpid() % 100000);
    if (run({"ip", "netns", "add", ns}, 20s).exit_code != 0) GTEST_SKIP() << "network namespaces are not available here";
    // Deletes the namespace when the test ends in any way. It is declared before the daemon, and
    // locals are destroyed in reverse order, so the daemon goes first.
    struct Namespace {
        std::string name;
        ~Namespace() { run({"ip", "netns", "del", name}, 20s); }
    } created{ns};
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "addr", "add", "10.99.0.1/32", "dev", "lo"}, 20s).exit_code, 0);
    // The loopback device of a new namespace is down, so it has to be brought up as well as given
    // the address.
    ASSERT_EQ(run({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}, 20s).exit_code, 0);
    TempDir dir;
    const auto certs = make_certs(dir);
    const auto program = dir / "in-namespace";
    // Both steps use exec, so the process that the fixture starts becomes the daemon itself and no
    // shell stays in between. Just the network is separate: the control socket is a path in the
    // file system, so clients outside the namespace still reach it.
    std::ofstream(program) << "#!/bin/sh\nexec ip netns exec " << ns << " " << KVN_BINARY << " \"$@\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string tls = "10.99.0.1:" + std::to_string(free_port()), plain = "10.99.0.1:" + std::to_string(free_port());
    Daemon d(dir, "inside", {"--tls-transport", tls, "--tls-cert", certs.cert, "--tls-key", certs.key, "--transport", plain},
             {}, program);
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_NE(d.log().find("node daemon task failed task=tls_transport error=the TLS transport requires"), std::string::npos)
        << d.log();
    EXPECT_NE(d.log().find("node daemon task failed task=transport error=the framed TCP transport requires"),
              std::string::npos)
        << d.log();
    EXPECT_NE(d.log().find("control=" + d.endpoint() + " transport=none tls_transport=none"), std::string::npos)
        << d.log();
    const auto status = d.control_json({"status"});
    EXPECT_TRUE(status["transport"].is_null()) << status.dump();
    EXPECT_TRUE(status["tls_transport"].is_null()) << status.dump();
    // Lists the listening TCP sockets inside the namespace, numeric and without a header. It must
    // run before the shutdown, or an empty list would prove nothing.
    const auto listening = run({"ip", "netns", "exec", ns, "ss", "-Htln"}, 20s);
    EXPECT_EQ(listening.out.find("10.99.0.1:"), std::string::npos) << listening.out;
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
    EXPECT_EQ(d.process().wait(10s), 0);
}

TEST(NodeDaemon, HalfALineIsDroppedAfterThirtySeconds) {
    TempDir dir;
    Daemon d(dir, "slow");
    ASSERT_TRUE(d.ready()) << d.log();
    // Sends the start of a JSON object and no newline, then blocks in recv. Its own timeout of 60
    // seconds is twice the daemon's limit, so the close has to come from the daemon; recv then
    // returns zero bytes.
    const auto script =
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b'{\"cmd\":'); t=time.time()\n"
        "s.settimeout(60); data=s.recv(100)\n"
        "print(len(data), int(time.time()-t))\n";
    auto r = run({"python3", "-c", script, d.socket()}, 90s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The starting values of -1 make both checks below fail if the script printed something that
    // cannot be parsed.
    int bytes = -1, secs = -1;
    sscanf(r.out.c_str(), "%d %d", &bytes, &secs);
    EXPECT_EQ(bytes, 0) << r.out;
    // One second is allowed because the script starts its clock after sending and cuts off the
    // fraction: a wait of 29.9 seconds prints 29.
    EXPECT_GE(secs, 29) << r.out;
    EXPECT_TRUE(d.wait_for_log("node control request failed error=control request timed out")) << d.log();
}

// Curl through a SOCKS5H listener, body compared byte for byte.
void expect_curl_through(int socks_port, const Origin& origin, const TempDir& dir, const std::string& what) {
    // An empty body, one a little over 64 KiB and one of 3 MiB (3145728 bytes), so that both the
    // case without data and transfers of many pieces go through the tunnel.
    for (std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{3} << 20}) {
        auto r = run({"curl", "-sS", "--max-time", "30", "-o", dir / "body", "-x",
                      "socks5h://127.0.0.1:" + std::to_string(socks_port),
                      "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/" + std::to_string(size)},
                     40s);
        // In a helper a failed ASSERT leaves just the helper and the calling test goes on. Callers
        // that want to add logs look at HasFailure afterwards.
        ASSERT_EQ(r.exit_code, 0) << what << " size " << size << ": " << r.err;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies on a mismatch, up
        // to megabytes of text.
        EXPECT_TRUE(read_file(dir / "body") == Origin::body_of(size)) << what << " size " << size;
    }
}

TEST(NodeDaemon, ProfileInstanceCarriesCurlTrafficToARemoteHelper) {
    TempDir dir;
    Origin origin;
    const int remote_port = free_port(), socks_port = free_port();
    // The far end has to listen before the profile is connected, so its port is waited for first.
    // It has its own home and shares nothing but the token with the daemon.
    Process remote({KVN_BINARY, "remote", "--tcp-listen", addr(remote_port), "--token", token}, dir / "remote.log",
                   {{"KESTOVARN_HOME", dir / "remote-home"}});
    ASSERT_TRUE(wait_for_port(remote_port)) << read_file(dir / "remote.log");
    // The profile sends its traffic by plain TCP to the helper above, with the same token, and
    // opens its SOCKS listener on socks_port.
    const std::string config = "[profiles.work]\ntarget = \"127.0.0.1\"\nlisten = \"" + addr(socks_port) +
                               "\"\nremote_transport = \"plain-tcp\"\nremote_tcp = \"" + addr(remote_port) +
                               "\"\nremote_token = \"" + token + "\"\nreconnect_delay_secs = 1\n";
    Daemon d(dir, "prof", {}, config);
    ASSERT_TRUE(d.ready()) << d.log();

    auto started = d.control({"connect", "work"});
    EXPECT_EQ(started.out, "{\n  \"api_version\": 1,\n  \"ok\": true,\n  \"message\": \"profile work started\"\n}\n");
    EXPECT_NE(d.control({"connect", "work"}).out.find("profile work is already running"), std::string::npos);
    // The "started" reply does not wait for the listener, so the port is waited for before curl
    // uses it.
    ASSERT_TRUE(wait_for_port(socks_port)) << d.log();
    expect_curl_through(socks_port, origin, dir, "profile instance");

    auto nodes = d.control_json({"nodes"});
    // The second connect must not have made a second instance, so there has to be exactly one.
    ASSERT_EQ(nodes["profile_instances"].size(), 1u) << nodes.dump();
    EXPECT_EQ(nodes["profile_instances"][0],
              json({{"id", "profile:work"}, {"kind", "profile-instance"}, {"managed_by", "current-daemon"},
                    {"name", "work"}, {"scope", "user"}, {"state", "running"}}));
    EXPECT_EQ(d.control_json({"status"})["running"], json::array({"work"}));

    EXPECT_NE(d.control({"disconnect", "work"}).out.find("profile work stopped"), std::string::npos);
    EXPECT_NE(d.control({"disconnect", "work"}).out.find("profile work is not running"), std::string::npos);
    // The listener is closed: the same profile starts again on the same port.
    EXPECT_NE(d.control({"connect", "work"}).out.find("profile work started"), std::string::npos);
    ASSERT_TRUE(wait_for_port(socks_port)) << d.log();
    // A port that answers is not enough after a restart; the traffic has to cross the new instance
    // as it did the first.
    expect_curl_through(socks_port, origin, dir, "restarted instance");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
    EXPECT_EQ(d.process().wait(10s), 0);
}

TEST(NodeDaemon, ProfileInstanceThatFailsIsLoggedListedStoppedAndPruned) {
    TempDir dir;
    const int busy = free_port();
    // The listen port is taken, so the instance's controller ends with an error.
    Process holder({"python3", "-c",
                    "import socket,time\ns=socket.socket(); s.bind(('127.0.0.1'," + std::to_string(busy) +
                        ")); s.listen(); time.sleep(60)"});
    // The holder must be listening before the daemon starts the profile, or the instance could win
    // the port and run.
    ASSERT_TRUE(wait_for_port(busy));
    Daemon d(dir, "fail", {}, "[profiles.bad]\ntarget = \"127.0.0.1\"\nlisten = \"" + addr(busy) + "\"\n");
    ASSERT_TRUE(d.ready()) << d.log();
    // The request succeeds although the instance is bound to fail, because the reply confirms the
    // start and not the listener. The failure shows up later, in the log.
    EXPECT_NE(d.control({"connect", "bad"}).out.find("profile bad started"), std::string::npos);
    ASSERT_TRUE(d.wait_for_log("node profile instance stopped profile=bad")) << d.log();
    // The order of these three requests matters. The first nodes reply still lists the instance,
    // as stopped; by the second it has been pruned. Another request put in front could use up the
    // one chance to see it.
    EXPECT_EQ(d.control_json({"nodes"})["profile_instances"][0]["state"], "stopped");
    EXPECT_EQ(d.control_json({"status"})["running"], json::array());
    EXPECT_EQ(d.control_json({"nodes"})["profile_instances"], json::array());
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(NodeDaemon, ProxyCrossesEveryHostedListenerByteExact) {
    TempDir dir;
    Origin origin;
    const auto certs = make_certs(dir);
    const int tcp_port = free_port(), tls_port = free_port(), quic_port = free_port();
    // One daemon hosts all three listeners, and TLS and QUIC share a certificate and key. The
    // proxies below differ just in how they reach it.
    Daemon d(dir, "egress",
             {"--token", token, "--transport", addr(tcp_port), "--tls-transport", addr(tls_port), "--quic-transport",
              addr(quic_port), "--tls-cert", certs.cert, "--tls-key", certs.key});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(wait_for_port(tcp_port)) << d.log();
    // QUIC runs over UDP and so has no TCP port to wait for; its case relies on the proxy, whose
    // SOCKS port is waited for instead.
    ASSERT_TRUE(wait_for_port(tls_port)) << d.log();

    // The encrypted rows also pass the test CA, which the proxy needs to verify the daemon's
    // certificate.
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"plain-tcp", {"--remote-transport", "plain-tcp", "--remote-tcp", addr(tcp_port), "--remote-token", token}},
        {"tls-tcp",
         {"--remote-transport", "tls-tcp", "--remote-tls", addr(tls_port), "--remote-ca", certs.ca, "--remote-token",
          token}},
        {"quic",
         {"--remote-transport", "quic", "--remote-quic", addr(quic_port), "--remote-ca", certs.ca, "--remote-token",
          token}},
    };
    for (const auto& c : cases) {
        // A new port and a new proxy for each transport. The proxy is destroyed at the end of its
        // round, so no case can be served by the one before it.
        const int socks_port = free_port();
        std::vector<std::string> argv = {KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(socks_port)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process proxy(argv, dir / (std::string(c.name) + ".log"), {{"KESTOVARN_HOME", dir / "proxy-home"}});
        ASSERT_TRUE(wait_for_port(socks_port)) << read_file(dir / (std::string(c.name) + ".log"));
        expect_curl_through(socks_port, origin, dir, c.name);
        if (HasFailure()) ADD_FAILURE() << read_file(dir / (std::string(c.name) + ".log")) << d.log();
    }
    auto status = d.control_json({"--token", token, "status"});
    // Three proxies connected, and the count has to include them although they have ended. It is a
    // lower bound because a proxy may open more than one transport.
    EXPECT_GE(status["total_transports"].get<int>(), 3) << status.dump();
    EXPECT_EQ(status["transport"], addr(tcp_port));
    EXPECT_EQ(status["auth"]["tls_server_cert"], true);
    // The configuration's fingerprint form: "sha256:" and 64 hex digits, as the offline descriptor has it.
    const auto fingerprint = status["auth"]["tls_server_cert_fingerprint"].get<std::string>();
    // The prefix "sha256:" has 7 characters and the digest 64, which makes 71.
    EXPECT_TRUE(fingerprint.starts_with("sha256:") && fingerprint.size() == 71u) << fingerprint;
    auto descriptor = d.control_json({"--token", token, "descriptor"});
    EXPECT_EQ(descriptor["transport_protocols"], json::array({"quic", "tls-tcp", "plain-tcp"}));
    EXPECT_EQ(descriptor["control_endpoint"], d.endpoint());

    // A peer without the token is refused by the plain TCP listener.
    const int socks_port = free_port();
    Process intruder({KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(socks_port), "--remote-transport", "plain-tcp",
                      "--remote-tcp", addr(tcp_port), "--remote-token", "not-the-token", "--no-reconnect"},
                     dir / "intruder.log", {{"KESTOVARN_HOME", dir / "proxy-home"}});
    // The port is not waited for: curl has to fail whether the intruding proxy never opens its
    // listener or opens it and cannot carry the request.
    auto r = run({"curl", "-sS", "--max-time", "10", "-x", "socks5h://127.0.0.1:" + std::to_string(socks_port),
                  "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
                 20s);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(d.control({"--token", token, "shutdown"}).exit_code, 0);
    EXPECT_EQ(d.process().wait(10s), 0);
}

// A client certificate signed by the test CA, for mutual TLS.
struct ClientCert {
    std::string cert, key;
};
ClientCert make_client_cert(const TempDir& dir) {
    // Signs with the CA that make_certs left in the same directory, so callers have to call
    // make_certs first. The leaf's name gives the two file names returned below.
    Pki(dir.path()).leaf("client", "ca", "/CN=kvn test client");
    return {dir / "client.pem", dir / "client.key"};
}

// A client of the kind that proves nothing: TLS with verification off, then the framed
// hello for tls-tcp with no token before it (as every client did before tokens went
// inside TLS). Prints the welcome's body.
RunResult bare_tls_hello(int port) {
    // A frame is "KVN1", a body length in four bytes, big-endian, and a JSON body, so the reply's
    // first 8 bytes tell how much more to read. recv may return less than asked, hence the loop in
    // exact. If the node closes early, sys.exit prints the count to stderr and the exit code is 1.
    const std::string script =
        "import json, socket, ssl, struct, sys\n"
        "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20),"
        " server_hostname='localhost')\n"
        "body = json.dumps({'version': 1, 'node': 'nobody', 'protocols': ['tls-tcp'], 'features': []}).encode()\n"
        "s.sendall(b'KVN1' + struct.pack('>I', len(body)) + body)\n"
        "def exact(n):\n"
        "    out = b''\n"
        "    while len(out) < n:\n"
        "        got = s.recv(n - len(out))\n"
        "        if not got: sys.exit('closed after %d bytes' % len(out))\n"
        "        out += got\n"
        "    return out\n"
        "head = exact(8)\n"
        "print(exact(struct.unpack('>I', head[4:])[0]).decode())\n";
    return run({"python3", "-c", script, std::to_string(port)}, 30s);
}

// The TLS and QUIC listeners serve a link only to a client that proves itself: the
// node's token inside the encrypted channel, or a client certificate the node demands.
// Anyone else who completes the TLS or QUIC handshake reaches nothing.
TEST(NodeDaemon, TlsAndQuicListenersServeOnlyClientsThatProveThemselves) {
    TempDir dir;
    Origin origin;
    const auto certs = make_certs(dir);
    const auto client = make_client_cert(dir);
    // Two daemons are needed: `d` accepts its token as the proof, while `m` also has a client CA
    // and demands a certificate.
    const int tls_port = free_port(), quic_port = free_port(), mtls_port = free_port();
    Daemon d(dir, "guarded",
             {"--token", token, "--tls-transport", addr(tls_port), "--quic-transport", addr(quic_port), "--tls-cert",
              certs.cert, "--tls-key", certs.key});
    Daemon m(dir, "mutual",
             {"--token", token, "--tls-transport", addr(mtls_port), "--tls-cert", certs.cert, "--tls-key", certs.key,
              "--tls-client-ca", certs.ca});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(m.ready()) << m.log();
    ASSERT_TRUE(wait_for_port(tls_port)) << d.log();
    ASSERT_TRUE(wait_for_port(mtls_port)) << m.log();

    // The bare client is refused with the reason and nothing about the node.
    auto bare = bare_tls_hello(tls_port);
    // A client that sends no token gets a proper framed answer, so the script must end with 0. One
    // that sends a wrong token is cut off without a welcome, which the table below expects as a
    // different message.
    ASSERT_EQ(bare.exit_code, 0) << bare.err << d.log();
    const auto welcome = json::parse(bare.out, nullptr, false);
    EXPECT_TRUE(welcome["accepted"].is_null()) << bare.out;
    EXPECT_NE(welcome["message"].get<std::string>().find("only with its token"), std::string::npos) << bare.out;
    // "guarded" is the daemon's name; finding it in the reply would mean that a stranger had
    // learned which node this is.
    EXPECT_EQ(bare.out.find("guarded"), std::string::npos) << bare.out;

    const std::vector<std::string> tls = {"--remote-transport", "tls-tcp", "--remote-tls", addr(tls_port),
                                          "--remote-ca", certs.ca};
    const std::vector<std::string> quic = {"--remote-transport", "quic", "--remote-quic", addr(quic_port),
                                           "--remote-ca", certs.ca};
    const std::vector<std::string> native = {"--remote-transport", "quic-native", "--remote-quic", addr(quic_port),
                                             "--remote-ca", certs.ca};
    const std::vector<std::string> mutual = {"--remote-transport", "tls-tcp", "--remote-tls", addr(mtls_port),
                                             "--remote-ca", certs.ca};
    const std::vector<std::string> with_token = {"--remote-token", token};
    const std::vector<std::string> wrong_token = {"--remote-token", "not-the-token"};
    const std::vector<std::string> with_cert = {"--remote-client-cert", client.cert, "--remote-client-key", client.key};
    // The first list is taken by value, so the shared base lists stay as they are and calls can be
    // nested to add both a certificate and a token.
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool reaches;
        const char* refusal;  // in the proxy's log when refused
    } cases[] = {
        {"tls-without-token", tls, false, "only with its token"},
        {"quic-without-token", quic, false, "only with its token"},
        {"quic-native-without-token", native, false, "only with its token"},
        {"tls-wrong-token", join(tls, wrong_token), false, "no welcome after the token"},
        {"tls-with-certificate-and-wrong-token", join(join(tls, with_cert), wrong_token), false,
         "no welcome after the token"},
        {"quic-wrong-token", join(quic, wrong_token), false, "no welcome after the token"},
        {"mutual-without-certificate", join(mutual, with_token), false, "failed to open remote TLS peer transport"},
        {"tls-with-token", join(tls, with_token), true, ""},
        {"tls-with-certificate-and-token", join(join(tls, with_cert), with_token), true, ""},
        {"quic-with-token", join(quic, with_token), true, ""},
        {"quic-native-with-token", join(native, with_token), true, ""},
        {"mutual-with-certificate", join(mutual, with_cert), true, ""},
        {"mutual-with-certificate-and-token", join(join(mutual, with_cert), with_token), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int socks_port = free_port();
        const auto log = dir / (std::string(c.name) + ".log");
        std::vector<std::string> argv = {KVN_BINARY, "proxy", "127.0.0.1", "--listen", addr(socks_port)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process proxy(argv, log, {{"KESTOVARN_HOME", dir / "proxy-home"}});
        if (c.reaches) {
            ASSERT_TRUE(wait_for_port(socks_port)) << read_file(log);
            // HasFailure stays true once anything in the test has failed, so the state before is
            // kept and the logs are printed just for the case that caused the failure.
            const bool failed_before = HasFailure();
            expect_curl_through(socks_port, origin, dir, c.name);
            if (!failed_before && HasFailure()) ADD_FAILURE() << read_file(log) << d.log() << m.log();
            continue;
        }
        // The refusal is logged (a quic-native proxy whose pool cannot start ends with it).
        EXPECT_TRUE(eventually([&] { return read_file(log).find(c.refusal) != std::string::npos; }, 15s))
            << read_file(log);
        // A refused proxy may still open its SOCKS port or may have ended already. If the port is
        // there within a second, a request through it must fail; if not, nothing can be reached
        // anyway.
        if (wait_for_port(socks_port, 1s)) {
            auto r = run({"curl", "-sS", "--max-time", "5", "-x", "socks5h://127.0.0.1:" + std::to_string(socks_port),
                          "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/10"},
                         20s);
            EXPECT_NE(r.exit_code, 0) << r.out;
        }
    }
    EXPECT_EQ(d.control({"--token", token, "shutdown"}).exit_code, 0);
    EXPECT_EQ(m.control({"--token", token, "shutdown"}).exit_code, 0);
    EXPECT_EQ(d.process().wait(10s), 0);
    EXPECT_EQ(m.process().wait(10s), 0);
}

// A node refuses a wrong token by closing at once, which reaches the client as a missing
// welcome, a reset or a failed write, as the race falls: every attempt reads the refusal,
// with a client certificate beside the token as without.
TEST(NodeDaemon, AWrongTokenOverTlsReadsTheRefusalOnEveryAttempt) {
    TempDir dir;
    const auto certs = make_certs(dir);
    const auto client = make_client_cert(dir);
    const int tls_port = free_port();
    Daemon d(dir, "refusing",
             {"--token", token, "--tls-transport", addr(tls_port), "--tls-cert", certs.cert, "--tls-key", certs.key});
    ASSERT_TRUE(d.ready()) << d.log();
    ASSERT_TRUE(wait_for_port(tls_port)) << d.log();
    // A single try would see just one outcome of the race, so there are 30. Even attempts carry
    // the token alone, odd ones add the certificate, 15 of each.
    for (int attempt = 0; attempt < 30; ++attempt) {
        SCOPED_TRACE(attempt);
        // With --no-reconnect the refusal ends the proxy, so run can wait for it and check the
        // exit code instead of stopping a process that keeps trying.
        std::vector<std::string> argv = {KVN_BINARY,   "proxy",           "127.0.0.1",     "--listen",
                                         addr(free_port()), "--remote-transport", "tls-tcp", "--remote-tls",
                                         addr(tls_port), "--remote-ca",    certs.ca,        "--remote-token",
                                         "not-the-token", "--no-reconnect"};
        if (attempt % 2) argv.insert(argv.end(), {"--remote-client-cert", client.cert, "--remote-client-key", client.key});
        const auto r = run(argv, 30s, {}, {{"KESTOVARN_HOME", dir / "proxy-home"}});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("no welcome after the token"), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(d.control({"--token", token, "shutdown"}).exit_code, 0);
}

// Listeners that could authenticate nobody (no token; for TLS no client CA either) may
// listen on loopback only, as the plain TCP one.
TEST(NodeDaemon, TlsAndQuicListenersOnAReachableAddressNeedAProof) {
    TempDir dir;
    const auto certs = make_certs(dir);
    Daemon d(dir, "open",
             {"--tls-transport", "0.0.0.0:" + std::to_string(free_port()), "--quic-transport",
              "0.0.0.0:" + std::to_string(free_port()), "--tls-cert", certs.cert, "--tls-key", certs.key});
    ASSERT_TRUE(d.ready()) << d.log();
    // The two messages differ on purpose: TLS can be opened up by a token or a client CA, while
    // QUIC names the token alone.
    EXPECT_TRUE(d.wait_for_log("task=tls_transport error=the TLS transport requires a shared token (--token) or client "
                               "certificates (--tls-client-ca)"))
        << d.log();
    EXPECT_TRUE(d.wait_for_log("task=quic_transport error=the QUIC transport requires a shared token (--token)"))
        << d.log();
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(NodeDaemon, PlainTcpListenerOnAReachableAddressNeedsAToken) {
    TempDir dir;
    // No certificate is involved for plain TCP, so the token is the one way to open it. The daemon
    // still becomes ready and still takes the shutdown request.
    Daemon d(dir, "open", {"--transport", "0.0.0.0:" + std::to_string(free_port())});
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_TRUE(d.wait_for_log("task=transport error=the framed TCP transport requires a shared token (--token)"))
        << d.log();
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

TEST(NodeDaemon, TwoDaemonsShowEachOthersReports) {
    TempDir dir;
    // Each daemon needs the other's endpoint before either exists, so the paths are built by hand.
    // They must match the fixture's layout of "home-" plus the name, with control.sock inside.
    const auto a_endpoint = "unix://" + (dir / "home-a") + "/control.sock";
    const auto b_endpoint = "unix://" + (dir / "home-b") + "/control.sock";
    // An interval of 0 does not switch reporting off, as the reports expected below show. The
    // second --report-to cannot be parsed; it has to be logged and must not keep the first from
    // working.
    Daemon a(dir, "a", {"--report-to", b_endpoint, "--report-to", "not an endpoint", "--report-interval-secs", "0"});
    Daemon b(dir, "b", {"--report-to", a_endpoint, "--report-interval-secs", "0"});
    ASSERT_TRUE(a.ready()) << a.log();
    ASSERT_TRUE(b.ready()) << b.log();
    json seen_a, seen_b;
    // `b` may not be up yet when `a` first reports, so both sides are polled until each has heard
    // from the other. The last replies stay in seen_a and seen_b for the checks that follow.
    EXPECT_TRUE(eventually(
        [&] {
            seen_a = a.control_json({"status"})["peer_reports"];
            seen_b = b.control_json({"status"})["peer_reports"];
            return seen_a.contains("b") && seen_b.contains("a");
        },
        10s));
    ASSERT_TRUE(seen_a.contains("b")) << seen_a.dump() << a.log();
    ASSERT_TRUE(seen_b.contains("a")) << seen_b.dump() << b.log();
    EXPECT_EQ(seen_a["b"]["name"], "b");
    EXPECT_EQ(seen_a["b"]["kind"], "node");
    // A report carries its sender's own reports no further, so nothing nests.
    EXPECT_EQ(seen_a["b"]["peer_reports"], json::object());
    // b holds a's report now. A stand-in stored in a's place of b's report is replaced only by
    // a report b sends from here on, which would carry a's report back, nested, were it not
    // stripped.
    ASSERT_EQ(a.control({"send", R"({"cmd":"report","node":"b","status":{"stand_in":true}})"}).exit_code, 0);
    json fresh;
    ASSERT_TRUE(eventually(
        [&] {
            fresh = a.control_json({"status"})["peer_reports"]["b"];
            return !fresh.contains("stand_in");
        },
        10s))
        << fresh.dump() << a.log();
    EXPECT_EQ(fresh["peer_reports"], json::object());
    EXPECT_TRUE(a.wait_for_log("invalid node report endpoint endpoint=not an endpoint")) << a.log();
    EXPECT_EQ(a.control({"shutdown"}).exit_code, 0);
    // `a` has to be gone completely before the log of `b` is read for the failure; a daemon still
    // shutting down might accept one more report.
    EXPECT_EQ(a.process().wait(10s), 0);
    // b now fails to reach a, and says so.
    EXPECT_TRUE(b.wait_for_log("failed to report node status endpoint=" + a_endpoint)) << b.log();
    EXPECT_EQ(b.control({"shutdown"}).exit_code, 0);
}

// Root ignores file modes: the socket's mode is tested against an unprivileged user.
KVN_CASE_LABELS(NodeDaemon, ControlSocketRefusesAnotherUser, "root");
TEST(NodeDaemon, ControlSocketRefusesAnotherUser) {
    KVN_NEEDS_ROOT("to add a user");
    // Declared before the daemon and the directory, so the account is removed last, after
    // everything the test started.
    const TemporaryUser other_user("ctl");
    const std::string& user = other_user.name();
    Staging dir;
    // The other user has to be able to run the program, so it is taken from the staging directory
    // and not from KVN_BINARY.
    const auto program = dir.program();
    Daemon d(dir, "modes");
    ASSERT_TRUE(d.ready()) << d.log();
    // Opens the home directory to everybody, so that its own mode cannot be what stops the other
    // user. What remains is the mode of the socket: on Linux, connecting needs write permission on
    // it.
    std::filesystem::permissions(d.home(), std::filesystem::perms::all);
    // The client gets a home of its own, so it does not depend on the daemon's files, and is told
    // the endpoint directly.
    auto r = run({"runuser", "-u", user, "--", program, "node", "control", "--endpoint", d.endpoint(), "status"}, 30s,
                 {}, {{"KESTOVARN_HOME", dir / "other-home"}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("failed to connect unix control socket"), std::string::npos) << r.err;
    // Both parts of the message are needed: the connection failed, and it failed for lack of
    // permission. A missing socket or a dead daemon would also fail to connect, but with another
    // cause.
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

}  // namespace
}  // namespace kestovarn::test
