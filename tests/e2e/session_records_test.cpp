// Proxy sessions as the daemon finds them in its stores, without a remote host: the status
// of a session whose route no longer runs, `down` of an id that names nothing and of a
// session whose route has ended, and the job task's own failure record.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/node_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::test {
namespace {

using nlohmann::json;

json session_record(const std::string& slug, const std::string& state) {
    // The route the session stored while it ran.
    const json stored_route = {{"id", "v3-" + slug}, {"state", "running"}, {"readiness", {{"phase", "ready"}}}};
    return {{"session_id", "session:" + slug},
            {"target", "127.0.0.1"},
            {"workspace_id", slug},
            // Nothing answers there: a cleanup fails at once.
            {"ssh", {{"port", 1}}},
            {"job_id", "proxy:" + slug},
            {"route_id", "v3-" + slug},
            {"local_proxy", "http://127.0.0.1:3128"},
            {"remote_bind", "127.0.0.1"},
            {"remote_port", 19280},
            {"remote_url", "http://127.0.0.1:19280"},
            {"state", state},
            {"phase", state == "waiting_retry" ? "apply_remote_settings" : state},
            {"health", state == "waiting_retry" ? "starting" : state},
            {"remote_setup", {{"state", "pending"}, {"updated_at_unix", 10}}},
            {"route", stored_route},
            {"created_at_unix", 10},
            {"updated_at_unix", 10}};
}

json job_record(const std::string& slug, const std::string& state) {
    json job = {{"id", "proxy:" + slug},
                {"kind", "ensure_proxy_session"},
                {"state", state},
                {"phase", state == "waiting_retry" ? "apply_remote_settings" : state},
                {"progress", state == "waiting_retry" ? 90 : 100},
                {"target", "127.0.0.1"},
                {"workspace_id", slug},
                {"route_id", "v3-" + slug},
                {"remote_url", "http://127.0.0.1:19280"},
                {"created_at_unix", 10},
                {"updated_at_unix", 10}};
    if (state == "waiting_retry") job["blocker"] = "remote_setup_pending";
    return job;
}

struct Row {
    const char* slug;
    const char* state;
    const char* health;
};
constexpr Row rows[] = {
    {"w-healthy", "healthy", "starting"},  // the start puts it back to waiting for a retry
    {"w-wait", "waiting_retry", "starting"},
    {"w-cancelled", "cancelled", "cancelled"},
    {"w-failed", "failed", "failed"},
};

// The stores of a daemon that ran one session per row, none of whose routes runs now.
const TempDir& with_stored_sessions(const TempDir& dir) {
    const auto home = dir / "home-stored";
    std::filesystem::create_directories(home);
    json sessions = {{"version", 4}, {"sessions", json::object()}};
    json jobs = {{"version", 1}, {"jobs", json::object()}, {"events", json::array()}};
    for (const auto& r : rows) {
        sessions["sessions"][std::string("session:") + r.slug] = session_record(r.slug, r.state);
        jobs["jobs"][std::string("proxy:") + r.slug] = job_record(r.slug, r.state);
    }
    std::ofstream(home + "/sessions.json") << sessions.dump(2);
    std::ofstream(home + "/jobs.json") << jobs.dump(2);
    return dir;
}

json send(Daemon& d, const json& request) { return d.control_json({"send", request.dump()}); }

// A route id the daemon knows but no longer runs is shown as the placeholder whatever the
// job's state, never as the route the session stored; the health follows the job.
TEST(SessionRecords, ASessionWhoseRouteIsGoneShowsThePlaceholder) {
    TempDir dir;
    Daemon d(with_stored_sessions(dir), "stored");
    ASSERT_TRUE(d.ready()) << d.log();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.slug);
        const auto reply = send(d, {{"cmd", "proxy_session_status"}, {"id", std::string("proxy:") + r.slug}});
        EXPECT_EQ(reply["ok"], true) << reply.dump(2);
        const auto& route = reply["route"];
        EXPECT_EQ(route["route_id"], std::string("v3-") + r.slug) << route.dump(2);
        EXPECT_EQ(route["health"], "starting");
        EXPECT_EQ(route["readiness"]["state"], "missing");
        EXPECT_EQ(route["readiness"]["blocker"], "route_not_running");
        EXPECT_EQ(route["readiness"]["next_action"], "rerun_ensure_proxy_session");
        EXPECT_FALSE(route.contains("state")) << route.dump(2);
        EXPECT_EQ(reply["health"], r.health);
    }
    // The command line shows the same.
    const auto cli = run({KVN_BINARY, "status", "--workspace", "w-cancelled", "--endpoint", d.endpoint(), "--json"},
                         40s, {}, {{"KESTOVARN_HOME", d.home()}});
    EXPECT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    EXPECT_NE(cli.out.find("route_not_running"), std::string::npos) << cli.out;
}

// "route {id} is not running" is a completed stop only for a session that was found.
TEST(SessionRecords, DownOfAnUnknownIdFailsAndOfASessionWhoseRouteEndedSucceeds) {
    TempDir dir;
    Daemon d(with_stored_sessions(dir), "stored");
    ASSERT_TRUE(d.ready()) << d.log();

    auto reply = send(d, {{"cmd", "proxy_session_down"}, {"id", "no-such-route"}});
    EXPECT_EQ(reply["ok"], false) << reply.dump(2);
    EXPECT_TRUE(reply["route_stop"].is_null());
    EXPECT_TRUE(reply["session"].is_null());
    EXPECT_EQ(reply["remote_cleanup"]["state"], "skipped");
    EXPECT_EQ(reply["job"]["id"], "proxy:no-such-route");
    const auto job = send(d, {{"cmd", "job_status"}, {"id", "proxy:no-such-route"}})["job"];
    EXPECT_EQ(job["state"], "cancelled") << job.dump(2);

    reply = send(d, {{"cmd", "proxy_session_down"}, {"id", "proxy:w-wait"}});
    EXPECT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["route_id"], "v3-w-wait");
    EXPECT_EQ(reply["session"]["state"], "cancelled");
    EXPECT_FALSE(reply["session"].contains("last_error")) << reply.dump(2);
    EXPECT_EQ(reply["job"]["state"], "cancelled");
}

// The runner ends in an error it did not record (config.toml cannot be written, so the
// daemon cannot record its identity for the peer): the job is a fresh failure record with
// the error's own message, logged at error with the session's identifiers; the session
// record keeps the job's last step.
TEST(SessionRecords, AJobTaskThatEndsInAnErrorStoresAFreshFailureRecord) {
    TempDir dir;
    std::filesystem::create_directories(dir / "home-task/config.toml/inside");
    // A SOCKS5 local proxy that answers the greeting without authentication.
    const int socks = free_port();
    Process stub({"python3", "-c",
                  "import socket,sys\n"
                  "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(16)\n"
                  "while True:\n"
                  "    c,_=s.accept(); c.settimeout(5)\n"
                  "    try:\n"
                  "        c.recv(16); c.sendall(b'\\x05\\x00')\n"
                  "    except Exception:\n"
                  "        pass\n"
                  "    c.close()\n",
                  std::to_string(socks)},
                 dir / "socks.log");
    ASSERT_TRUE(wait_for_port(socks)) << read_file(dir / "socks.log");
    Daemon d(dir, "task");
    ASSERT_TRUE(d.ready()) << d.log();
    const json spec = {{"target", "127.0.0.1"},
                       {"workspace_id", "ws"},
                       {"ssh", {{"port", 1}}},
                       {"local_proxy", "socks5h://127.0.0.1:" + std::to_string(socks)},
                       {"remote_bind", "127.0.0.1"},
                       {"remote_port_policy", {{"preferred", 19380}, {"auto_pick", false}}},
                       {"connect_mode", "auto"},
                       {"apply_policy", json::object()}};
    const auto accepted = send(d, {{"cmd", "ensure_proxy_session"}, {"proxy_session", spec}});
    ASSERT_EQ(accepted.value("ok", false), true) << accepted.dump(2);
    json job;
    for (int i = 0; i < 300; ++i) {
        job = send(d, {{"cmd", "job_status"}, {"id", "proxy:ws"}})["job"];
        if (job.is_object() && job["state"] == "failed") break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(job["state"], "failed") << job.dump(2) << d.log();
    EXPECT_EQ(job["phase"], "failed");
    EXPECT_EQ(job["progress"], 100);
    EXPECT_EQ(job["kind"], "ensure_proxy_session");
    EXPECT_EQ(job["blocker"], "job_task_failed");
    EXPECT_EQ(job["last_error"], "refusing to write config.toml: it failed to load and this run uses CLI values only");
    EXPECT_EQ(job["target"], "127.0.0.1");
    EXPECT_EQ(job["workspace_id"], "ws");
    EXPECT_EQ(job["route_id"], "v3-ws");
    EXPECT_EQ(job["remote_url"], "socks5h://127.0.0.1:19380");
    EXPECT_FALSE(job.contains("next_action")) << job.dump(2);
    EXPECT_FALSE(job.contains("retry_after_ms")) << job.dump(2);
    const auto events = send(d, {{"cmd", "job_events"}, {"id", "proxy:ws"}})["events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["message"], "proxy session job task failed");
    const auto log = d.log();
    const auto line = log.find("proxy session job task failed job_id=proxy:ws session_id=session:ws route_id=v3-ws "
                               "peer=127.0.0.1 error=");
    ASSERT_NE(line, std::string::npos) << log;
    const auto begin = log.rfind('\n', line);
    const auto head = log.substr(begin == std::string::npos ? 0 : begin, line - (begin == std::string::npos ? 0 : begin));
    EXPECT_NE(head.find("ERROR"), std::string::npos) << head;
    // The session record still reads the job's last step.
    const auto session = send(d, {{"cmd", "proxy_session_status"}, {"id", "proxy:ws"}})["session"];
    EXPECT_EQ(session["phase"], "ensure_peer") << session.dump(2);
    EXPECT_EQ(session["state"], "running");
    EXPECT_EQ(d.control({"shutdown"}).exit_code, 0);
}

}  // namespace
}  // namespace kestovarn::test
