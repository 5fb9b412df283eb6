#include "daemon/session_store.hpp"
#include "daemon/session_spec.hpp"

#include <gtest/gtest.h>

#include "daemon/store_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view golden = R"({
  "version": 4,
  "sessions": {
    "session:min": {
      "session_id": "session:min",
      "target": "box",
      "job_id": "proxy:min",
      "route_id": "v3-min",
      "local_proxy": "http://127.0.0.1:8080",
      "remote_bind": "::1",
      "remote_port": 0,
      "remote_url": "http://[::1]:0",
      "state": "queued",
      "phase": "queued",
      "health": "starting",
      "remote_setup": {
        "state": "pending",
        "next_action": "wait_for_proxy_session_job",
        "updated_at_unix": 10
      },
      "created_at_unix": 10,
      "updated_at_unix": 10
    },
    "session:ws": {
      "session_id": "session:ws",
      "target": "dev@host",
      "workspace_id": "ws",
      "ssh": {
        "port": 2222,
        "user": "dev"
      },
      "workspace_paths": [
        "/home/dev/src",
        "/home/dev/docs"
      ],
      "job_id": "proxy:ws",
      "route_id": "v3-ws",
      "local_proxy": "socks5h://127.0.0.1:1080",
      "remote_bind": "127.0.0.1",
      "remote_port": 18080,
      "remote_url": "http://127.0.0.1:18080",
      "apply_policy": {
        "git": true,
        "no_proxy": "localhost"
      },
      "state": "failed",
      "phase": "failed",
      "health": "failed",
      "blocker": "ssh_config_unsupported",
      "next_action": "rerun_ensure_proxy_session",
      "repair_action": {
        "id": "use_emergency_external_ssh",
        "label": "Use explicit external SSH compatibility",
        "kind": "emergency_compat",
        "interactive": false,
        "requires_elevation": false,
        "message": "external SSH must be allowed"
      },
      "last_error": "unsupported directive",
      "remote_setup": {
        "state": "applied",
        "last_hash": "h1",
        "desired_hash": "h1",
        "applied_hash": "h1",
        "drift_detected": true,
        "remote_url": "http://127.0.0.1:18080",
        "verified": true,
        "next_action": "monitor_remote_setup_drift",
        "last_error": "none",
        "updated_at_unix": 20
      },
      "handoff_probe": {
        "attempts": 3,
        "latency_ms": 12,
        "source": "ssh-direct-tcpip",
        "state": "ready",
        "updated_at_unix": 21
      },
      "recovery_attempts": 1,
      "route": {
        "health": "starting",
        "route_id": "v3-ws"
      },
      "created_at_unix": 20,
      "updated_at_unix": 22
    }
  }
})";

ProxySessionRecord minimal_record() {
    ProxySessionRecord r;
    r.session_id = "session:min";
    r.target = "box";
    r.job_id = "proxy:min";
    r.route_id = "v3-min";
    r.local_proxy = "http://127.0.0.1:8080";
    r.remote_bind = "::1";
    r.remote_port = 0;
    r.remote_url = "http://[::1]:0";
    r.state = "queued";
    r.phase = "queued";
    r.health = "starting";
    r.remote_setup.state = "pending";
    r.remote_setup.next_action = "wait_for_proxy_session_job";
    r.remote_setup.updated_at_unix = 10;
    r.created_at_unix = r.updated_at_unix = 10;
    return r;
}

ProxySessionRecord full_record() {
    ProxySessionRecord r;
    r.session_id = "session:ws";
    r.target = "dev@host";
    r.workspace_id = "ws";
    r.ssh = nlohmann::json{{"user", "dev"}, {"port", 2222}};
    r.workspace_paths = {"/home/dev/src", "/home/dev/docs"};
    r.job_id = "proxy:ws";
    r.route_id = "v3-ws";
    r.local_proxy = "socks5h://127.0.0.1:1080";
    r.remote_bind = "127.0.0.1";
    r.remote_port = 18080;
    r.remote_url = "http://127.0.0.1:18080";
    r.apply_policy = nlohmann::json{{"no_proxy", "localhost"}, {"git", true}};
    r.state = "failed";
    r.phase = "failed";
    r.health = "failed";
    r.blocker = "ssh_config_unsupported";
    r.next_action = "rerun_ensure_proxy_session";
    r.repair_action = repair_actions_for_failure("ssh_config_unsupported");
    r.repair_action->message = "external SSH must be allowed";
    r.last_error = "unsupported directive";
    r.remote_setup = {"applied", "h1", "h1", "h1", true, "http://127.0.0.1:18080", true,
                      "monitor_remote_setup_drift", "none", 20};
    r.handoff_probe = to_json_value(SessionHandoffProbe{"ssh-direct-tcpip", "ready", 3, std::nullopt, 12, std::nullopt, 21});
    r.recovery_attempts = 1;
    r.route = nlohmann::json{{"route_id", "v3-ws"}, {"health", "starting"}};
    r.created_at_unix = 20;
    r.updated_at_unix = 22;
    return r;
}

SessionStore golden_store() {
    SessionStore s;
    s.version = 4;
    s.sessions = {{"session:min", minimal_record()}, {"session:ws", full_record()}};
    return s;
}

TEST(SessionStoreFile, WritesTheGoldenTextAndReadsItBackByteForByte) {
    EXPECT_EQ(serialize_session_store(golden_store()), golden);
    EXPECT_EQ(deserialize_session_store(golden), golden_store());
    EXPECT_EQ(serialize_session_store(deserialize_session_store(golden)), golden);
    EXPECT_EQ(serialize_session_store(SessionStore{}), "{\n  \"version\": 1,\n  \"sessions\": {}\n}");

    kestovarn::test::TempDir dir;
    save_session_store(fs::path(dir / "sessions.json"), golden_store());
    EXPECT_EQ(test::slurp(dir / "sessions.json"), golden);
    EXPECT_EQ(test::file_mode(dir / "sessions.json"), 0600u);
}

TEST(SessionStoreFile, StatusObjectIsTheRecordWithTheFileOmissions) {
    const auto min = proxy_session_status_json(minimal_record());
    for (const char* key : {"workspace_id", "ssh", "workspace_paths", "apply_policy", "blocker", "next_action",
                            "repair_action", "last_error", "handoff_probe", "recovery_attempts", "route"}) {
        EXPECT_FALSE(min.contains(key)) << key;
    }
    EXPECT_EQ(min["remote_setup"].dump(),
              R"({"next_action":"wait_for_proxy_session_job","state":"pending","updated_at_unix":10})");
    const auto full = proxy_session_status_json(full_record());
    EXPECT_EQ(full.size(), 25u);
    EXPECT_EQ(full["repair_action"]["id"], "use_emergency_external_ssh");

    auto credentials = minimal_record();
    credentials.local_proxy = "http://kvuser:s3cr3t@127.0.0.1:8080";
    EXPECT_EQ(proxy_session_status_json(credentials)["local_proxy"], "http://<redacted>@127.0.0.1:8080");
    EXPECT_NE(serialize_session_store(SessionStore{1, {{"session:min", credentials}}}).find(credentials.local_proxy),
              std::string::npos);

    auto broken = minimal_record();
    broken.last_error = "bad \xfe";
    EXPECT_EQ(proxy_session_status_json(broken), (nlohmann::json{{"session_id", "session:min"}}));
}

TEST(SessionStoreFile, RemoteSetupConstructors) {
    const auto pending = remote_setup_pending_status();
    EXPECT_EQ(pending.state, "pending");
    EXPECT_EQ(pending.next_action, "wait_for_proxy_session_job");
    EXPECT_GT(pending.updated_at_unix, 0u);
    const auto required = remote_setup_required_status();
    EXPECT_EQ(required.state, "required");
    EXPECT_EQ(required.next_action, "apply_remote_settings");
    EXPECT_FALSE(required.verified || required.drift_detected || required.last_hash || required.remote_url);
    EXPECT_EQ(to_json_value(RemoteSetupStatus{"pending", {}, {}, {}, false, {}, false, {}, {}, 3}).dump(),
              R"({"state":"pending","updated_at_unix":3})");
}

TEST(SessionStoreReader, CaseTable) {
    const std::string setup = R"({"state":"pending","updated_at_unix":1})";
    const std::string rec = R"("session_id":"session:a","target":"t","job_id":"j","route_id":"r","local_proxy":"p",)"
                            R"("remote_bind":"127.0.0.1","remote_port":1,"remote_url":"u","state":"s","phase":"p",)"
                            R"("health":"h","created_at_unix":1,"updated_at_unix":2)";
    auto doc = [](std::string sessions) { return R"({"version":1,"sessions":)" + sessions + "}"; };
    auto with = [&](std::string extra, std::string setup_text = "") {
        return doc(R"({"k":{)" + rec + R"(,"remote_setup":)" + (setup_text.empty() ? setup : setup_text) + extra + "}}");
    };
    auto port = [&](std::string value) {
        auto text = with("");
        return text.replace(text.find("\"remote_port\":1"), 15, "\"remote_port\":" + value);
    };
    const std::string array24 = R"(["session:a","t",null,null,[],"j","r","p","127.0.0.1",1,"u",null,"s","p","h",null,)"
                                R"(null,null,null,{"state":"s","updated_at_unix":1},null,0,null,1])";
    const std::string array25 = array24.substr(0, array24.size() - 1) + ",2]";
    const std::string array26 = array24.substr(0, array24.size() - 1) + ",2,3]";
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty store at u32 max", R"({"version":4294967295,"sessions":{}})", ""},
        {"version -1", R"({"version":-1,"sessions":{}})", "invalid value: integer `-1`"},
        {"version past u32", R"({"version":4294967296,"sessions":{}})", "invalid value: integer `4294967296`"},
        {"missing version", R"({"sessions":{}})", "missing field `version`"},
        {"missing sessions", R"({"version":1})", "missing field `sessions`"},
        {"version twice", R"({"version":1,"version":2,"sessions":{}})", "duplicate field `version`"},
        {"unknown top-level key", R"({"version":1,"sessions":{},"other":[null]})", ""},
        {"sessions null", doc("null"), "invalid type: null, expected a map"},
        {"sessions array", doc("[]"), "invalid type: sequence, expected a map"},
        {"record", with(""), ""},
        {"record null", doc(R"({"k":null})"), "invalid type: null, expected struct ProxySessionRecord"},
        {"missing job_id",
         doc(R"({"k":{"session_id":"a","target":"t","route_id":"r","local_proxy":"p","remote_bind":"b",)"
             R"("remote_port":1,"remote_url":"u","state":"s","phase":"p","health":"h","remote_setup":)" +
             setup + R"(,"created_at_unix":1,"updated_at_unix":2}})"),
         "missing field `job_id`"},
        {"remote_setup null", with("", "null"), "invalid type: null, expected struct RemoteSetupStatus"},
        {"repair_action null", with(R"(,"repair_action":null)"), ""},
        {"workspace_paths null", with(R"(,"workspace_paths":null)"), "invalid type: null, expected a sequence"},
        {"keys outside the table", with(R"(,"remote_port_policy":"auto","connect_mode":{"x":1})"), ""},
        {"duplicate record key", with(R"(,"target":"t")"), "duplicate field `target`"},
        {"remote_port 65535", port("65535"), ""},
        {"remote_port 0", port("0"), ""},
        {"remote_port 65536", port("65536"), "invalid value: integer `65536`, expected u16"},
        {"json fields of any type", with(R"(,"ssh":"s","apply_policy":3,"handoff_probe":[1],"route":true)"), ""},
        {"setup defaults", with("", R"({"state":"any","updated_at_unix":1})"), ""},
        {"setup without state", with("", R"({"updated_at_unix":1})"), "missing field `state`"},
        {"setup without time", with("", R"({"state":"s"})"), "missing field `updated_at_unix`"},
        {"setup verified null", with("", R"({"state":"s","verified":null,"updated_at_unix":1})"), "invalid type: null"},
        {"setup array of 9", with("", R"(["s",null,null,null,false,null,false,null,null])"),
         "invalid length 9, expected struct RemoteSetupStatus with 10 elements"},
        {"action without interactive",
         with(R"(,"repair_action":{"id":"i","label":"l","kind":"k","requires_elevation":false})"),
         "missing field `interactive`"},
        {"record array of 25", doc(R"({"k":)" + array25 + "}"), ""},
        {"record array of 24", doc(R"({"k":)" + array24 + "}"),
         "invalid length 24, expected struct ProxySessionRecord with 25 elements"},
        {"record array of 26", doc(R"({"k":)" + array26 + "}"), "trailing characters"},
        {"document array of 1", "[1]", "invalid length 1, expected struct SessionStore with 2 elements"},
        {"trailing text", doc("{}") + "x", "trailing characters"},
        {"empty", "", "EOF while parsing a value"},
        {"white space", " \n ", "EOF while parsing a value"},
        // Document, sessions, record: three levels before `ssh`.
        {"127 levels", with(R"(,"ssh":)" + std::string(124, '[') + std::string(124, ']')), ""},
        {"128 levels", with(R"(,"ssh":)" + std::string(125, '[') + std::string(125, ']')), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = test::error_of([&] { (void)deserialize_session_store(c.text); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "no error");
        }
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(SessionStoreReader, KeysAndRepeatsKeepTheirMeaning) {
    const std::string rec = R"("target":"t","job_id":"j","route_id":"r","local_proxy":"p","remote_bind":"b",)"
                            R"("remote_port":1,"remote_url":"u","state":"s","phase":"p","health":"h",)"
                            R"("remote_setup":{"state":"s","updated_at_unix":1},"created_at_unix":1,"updated_at_unix":2)";
    const auto store = deserialize_session_store(R"({"version":9,"sessions":{"k":{"session_id":"first",)" + rec +
                                                 R"(},"k":{"session_id":"other",)" + rec + "}}}");
    ASSERT_EQ(store.sessions.size(), 1u);
    EXPECT_EQ(store.sessions.at("k").session_id, "other");
    EXPECT_TRUE(store.sessions.at("k").workspace_paths.empty());
    EXPECT_FALSE(store.sessions.at("k").remote_setup.verified);
}

class SessionStoreOps : public ::testing::Test {
protected:
    kestovarn::test::TempDir dir_;
    test::Runner runner_;
    SessionStoreFile file_ = open_session_store(fs::path(dir_ / "sessions.json"), golden_store(), runner_.blocking());
};

TEST_F(SessionStoreOps, LooksUpByJobIdAndListsInKeyOrder) {
    EXPECT_EQ(runner_.run(get_proxy_session_record(file_, "proxy:ws"))->session_id, "session:ws");
    EXPECT_FALSE(runner_.run(get_proxy_session_record(file_, "session:ws")));
    const auto all = runner_.run(list_proxy_sessions(file_));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].session_id, "session:min");
}

TEST_F(SessionStoreOps, AnEnsureJobIdFindsTheSessionAnotherJobMade) {
    auto other = minimal_record();
    other.session_id = "session:ws-one";
    other.job_id = "apply-settings:ws-one";
    runner_.run(file_.change([&](SessionStore& s) { s.sessions[other.session_id] = other; }));
    EXPECT_EQ(runner_.run(get_proxy_session_record(file_, "proxy:ws-one")), other);
    EXPECT_EQ(runner_.run(get_proxy_session_record(file_, "apply-settings:ws-one")), other);
    EXPECT_FALSE(runner_.run(get_proxy_session_record(file_, "proxy:ws-two")));
    EXPECT_FALSE(runner_.run(get_proxy_session_record(file_, "session:ws-one")));
    // A record that names the job itself wins over the session id.
    EXPECT_EQ(runner_.run(get_proxy_session_record(file_, "proxy:min"))->session_id, "session:min");
}

TEST_F(SessionStoreOps, RemoteSetupAndHandoffProbeReachTheFile) {
    auto status = remote_setup_required_status();
    const auto updated = runner_.run(set_session_remote_setup(file_, "session:min", "", status));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->remote_setup, status);
    EXPECT_GT(updated->updated_at_unix, 10u);
    EXPECT_EQ(load_session_store(file_.path()).sessions.at("session:min"), *updated);

    SessionHandoffProbe probe{"ssh-direct-tcpip", "failed", 2, "refused", std::nullopt, 250, 30};
    const auto probed = runner_.run(record_session_handoff_probe(file_, "", "proxy:ws", probe));
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->handoff_probe->dump(),
              R"({"attempts":2,"last_error":"refused","retry_after_ms":250,"source":"ssh-direct-tcpip",)"
              R"("state":"failed","updated_at_unix":30})");
    EXPECT_EQ(load_session_store(file_.path()).sessions.at("session:ws"), *probed);
}

TEST_F(SessionStoreOps, NoMatchStillRewritesTheFile) {
    ASSERT_FALSE(fs::exists(file_.path()));
    EXPECT_FALSE(runner_.run(set_session_remote_setup(file_, "session:none", "proxy:none", remote_setup_pending_status())));
    EXPECT_EQ(test::slurp(file_.path()), golden);
}

TEST_F(SessionStoreOps, FailedSaveKeepsTheChangeAndTheNextSaveWritesIt) {
    fs::create_directories(file_.path() / "in-the-way");  // the rename over a directory fails
    const auto error = test::error_of(
        [&] { runner_.run(set_session_remote_setup(file_, "session:ws", "", remote_setup_required_status())); });
    EXPECT_TRUE(error.starts_with("failed to replace " + file_.path().string() + " with ")) << error;
    fs::remove_all(file_.path());
    runner_.run(set_session_remote_setup(file_, "session:none", "", remote_setup_pending_status()));
    EXPECT_EQ(load_session_store(file_.path()).sessions.at("session:ws").remote_setup.state, "required");
}

namespace upsert {

ProxySessionSpec spec_for(std::string target, std::optional<std::string> workspace) {
    ProxySessionSpec spec;
    spec.target = std::move(target);
    spec.workspace_id = std::move(workspace);
    spec.local_proxy = "http://127.0.0.1:3128";
    spec.remote_bind = *records::IpAddr::parse("127.0.0.1");
    spec.remote_port_policy.preferred = 19090;
    return spec;
}

DaemonJobRecord job_at(JobState state, JobPhase phase, std::uint64_t at) {
    auto job = DaemonJobRecord::create("proxy:job", "ensure_proxy_session");
    job.state = state;
    job.phase = phase;
    job.created_at_unix = job.updated_at_unix = at;
    return job;
}

}  // namespace upsert

// One session per key; a later job refreshes the job's words but keeps the record's own
// id, job and creation time; the remote setup turns "required" as the job's phase says.
TEST_F(SessionStoreOps, UpsertKeysBySpecAndMirrorsTheJob) {
    using namespace upsert;
    auto first = runner_.run(upsert_proxy_session(file_, spec_for("a", "Shared WS"),
                                                  job_at(JobState::running, JobPhase::queued, 100)));
    EXPECT_EQ(first.session_id, "session:shared-ws");
    EXPECT_EQ(first.route_id, "v3-shared-ws");
    EXPECT_EQ(first.remote_url, "http://127.0.0.1:19090");
    EXPECT_EQ(first.health, "starting");
    EXPECT_EQ(first.remote_setup.state, "pending");

    auto second_job = job_at(JobState::healthy, JobPhase::healthy, 200);
    second_job.id = "proxy:other";
    auto second = runner_.run(upsert_proxy_session(file_, spec_for("b", "Shared WS"), second_job));
    EXPECT_EQ(second.job_id, "proxy:job");
    EXPECT_EQ(second.created_at_unix, 100u);
    EXPECT_EQ(second.target, "b");
    EXPECT_EQ(second.state, "healthy");
    EXPECT_EQ(second.health, "healthy");
    EXPECT_EQ(second.remote_setup.state, "required");
    EXPECT_EQ(second.remote_setup.updated_at_unix, 200u);

    // Healthy again: "required" stays as it is; apply_remote_settings always resets it.
    auto kept = runner_.run(upsert_proxy_session(file_, spec_for("b", "Shared WS"),
                                                 job_at(JobState::healthy, JobPhase::healthy, 300)));
    EXPECT_EQ(kept.remote_setup.updated_at_unix, 200u);
    auto reset = runner_.run(upsert_proxy_session(file_, spec_for("b", "Shared WS"),
                                                  job_at(JobState::running, JobPhase::apply_remote_settings, 400),
                                                  nlohmann::json{{"id", "v3-shared-ws"}}));
    EXPECT_EQ(reset.remote_setup.updated_at_unix, 400u);
    EXPECT_EQ(reset.route, (nlohmann::json{{"id", "v3-shared-ws"}}));
    EXPECT_EQ(load_session_store(file_.path()).sessions.at("session:shared-ws"), reset);

    auto plain = runner_.run(upsert_proxy_session(file_, spec_for("Dev.Box", std::nullopt),
                                                  job_at(JobState::failed, JobPhase::failed, 1)));
    EXPECT_EQ(plain.session_id, "session:dev-box");
    EXPECT_EQ(plain.route_id, "v3-dev-box");
    EXPECT_EQ(plain.health, "failed");
}

// The record and jobs.json agree on the remote URL: the job's (the route intent's accepted
// URL) wins over the one the session request gives, and a job without one falls back to that.
TEST_F(SessionStoreOps, UpsertTakesTheJobsRemoteUrlWhenItHasOne) {
    using namespace upsert;
    struct Case {
        std::optional<std::string> job_url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:19080", "http://127.0.0.1:19080"},
        {std::nullopt, "http://127.0.0.1:19090"},
        {"socks5h://[::1]:19091", "socks5h://[::1]:19091"},
    };
    for (const auto& c : cases) {
        auto job = job_at(JobState::running, JobPhase::start_route, 100);
        job.remote_url = c.job_url;
        const auto record = runner_.run(upsert_proxy_session(file_, spec_for("a", "url"), job));
        EXPECT_EQ(record.remote_url, c.expected) << c.job_url.value_or("(none)");
        EXPECT_EQ(load_session_store(file_.path()).sessions.at("session:url").remote_url, c.expected);
    }
}

}  // namespace
}  // namespace kestovarn::daemon
