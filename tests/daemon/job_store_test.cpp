#include "daemon/job_store.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/messages.hpp"
#include "daemon/store_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view golden = R"({
  "version": 3,
  "jobs": {
    "proxy:ws": {
      "id": "proxy:ws",
      "kind": "ensure_proxy_session",
      "state": "waiting_retry",
      "phase": "wait_route_ready",
      "progress": 60,
      "blocker": "handoff_timeout",
      "next_action": "poll_job",
      "repair_action": {
        "id": "retry_remote_handoff",
        "label": "Retry remote handoff",
        "kind": "proxy_session_retry",
        "command": "kestovarn doctor --json --report",
        "interactive": false,
        "requires_elevation": false,
        "retry_after_ms": 1000,
        "message": "The daemon will retry once; collect a report if the remote port stays unavailable."
      },
      "last_error": "remote port \"18080\" not ready",
      "retry_after_ms": 250,
      "recovery_attempts": 2,
      "target": "dev@host",
      "workspace_id": "ws",
      "route_id": "v3-ws",
      "remote_url": "http://127.0.0.1:18080",
      "created_at_unix": 1700000000,
      "updated_at_unix": 1700000100
    },
    "self-update:pending": {
      "id": "self-update:pending",
      "kind": "self_update",
      "state": "healthy",
      "phase": "healthy",
      "progress": 100,
      "created_at_unix": 1700000200,
      "updated_at_unix": 1700000300
    }
  },
  "events": [
    {
      "job_id": "proxy:ws",
      "state": "queued",
      "phase": "queued",
      "message": "accepted",
      "created_at_unix": 1700000000
    },
    {
      "job_id": "self-update:pending",
      "state": "healthy",
      "phase": "healthy",
      "message": "update complete ✓",
      "created_at_unix": 1700000300
    }
  ]
})";

JobStoreDocument golden_document() {
    JobStoreDocument doc;
    doc.version = 3;
    DaemonJobRecord full;
    full.id = "proxy:ws";
    full.kind = "ensure_proxy_session";
    full.state = JobState::waiting_retry;
    full.phase = JobPhase::wait_route_ready;
    full.progress = 60;
    full.blocker = "handoff_timeout";
    full.next_action = "poll_job";
    full.repair_action = repair_actions_for_failure("handoff_timeout");
    full.last_error = "remote port \"18080\" not ready";
    full.retry_after_ms = 250;
    full.recovery_attempts = 2;
    full.target = "dev@host";
    full.workspace_id = "ws";
    full.route_id = "v3-ws";
    full.remote_url = "http://127.0.0.1:18080";
    full.created_at_unix = 1700000000;
    full.updated_at_unix = 1700000100;
    DaemonJobRecord minimal;
    minimal.id = "self-update:pending";
    minimal.kind = "self_update";
    minimal.state = JobState::healthy;
    minimal.phase = JobPhase::healthy;
    minimal.progress = 100;
    minimal.created_at_unix = 1700000200;
    minimal.updated_at_unix = 1700000300;
    doc.jobs = {{full.id, full}, {minimal.id, minimal}};
    doc.events = {{"proxy:ws", JobState::queued, JobPhase::queued, "accepted", 1700000000},
                  {"self-update:pending", JobState::healthy, JobPhase::healthy, "update complete ✓", 1700000300}};
    return doc;
}

TEST(JobStoreFile, WritesTheGoldenTextAndReadsItBackByteForByte) {
    EXPECT_EQ(serialize_job_store(golden_document()), golden);
    const auto read = deserialize_job_store(golden);
    EXPECT_EQ(read, golden_document());
    EXPECT_EQ(serialize_job_store(read), golden);
    EXPECT_EQ(serialize_job_store(JobStoreDocument{}), "{\n  \"version\": 1,\n  \"jobs\": {},\n  \"events\": []\n}");
}

TEST(JobStoreFile, SaveWritesModeSixHundredWithoutFinalLineFeed) {
    kestovarn::test::TempDir dir;
    const fs::path path = dir / "data/jobs.json";
    save_job_store(path, golden_document());
    EXPECT_EQ(test::slurp(path), golden);
    EXPECT_EQ(test::file_mode(path), 0600u);
}

// Every case is a whole jobs.json; `error` empty means it reads.
TEST(JobStoreReader, CaseTable) {
    const std::string rec = R"("id":"a","kind":"k","state":"running","phase":"plan_route","progress":5,)"
                            R"("created_at_unix":1,"updated_at_unix":2)";
    auto doc = [](std::string jobs, std::string events = "[]") {
        return R"({"version":1,"jobs":)" + jobs + R"(,"events":)" + events + "}";
    };
    auto job = [&](std::string extra) { return doc(R"({"a":{)" + rec + extra + "}}"); };
    const std::string ev = R"({"job_id":"a","state":"queued","phase":"queued","message":"m","created_at_unix":1})";
    std::string deep127 = std::string(126, '[') + std::string(126, ']');
    std::string deep128 = std::string(127, '[') + std::string(127, ']');
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty store", doc("{}"), ""},
        {"version at u32 max", R"({"version":4294967295,"jobs":{},"events":[]})", ""},
        {"version past u32", R"({"version":4294967296,"jobs":{},"events":[]})", "invalid value: integer `4294967296`"},
        {"negative version", R"({"version":-1,"jobs":{},"events":[]})", "invalid value: integer `-1`"},
        {"missing events", R"({"version":1,"jobs":{}})", "missing field `events`"},
        {"duplicate version", R"({"version":1,"version":1,"jobs":{},"events":[]})", "duplicate field `version`"},
        {"unknown top-level key", R"({"version":1,"jobs":{},"events":[],"extra":{"a":[1,2]}})", ""},
        {"jobs as array", doc("[]"), "invalid type: sequence, expected a map"},
        {"jobs null", doc("null"), "invalid type: null, expected a map"},
        {"events as object", doc("{}", "{}"), "invalid type: map, expected a sequence"},
        {"record", job(""), ""},
        {"recovery_attempts null", job(R"(,"recovery_attempts":null)"), "invalid type: null"},
        {"progress 250", job("").replace(job("").find("\"progress\":5"), 12, "\"progress\":250"), ""},
        {"progress 256", job("").replace(job("").find("\"progress\":5"), 12, "\"progress\":256"),
         "invalid value: integer `256`, expected u8"},
        {"progress quoted", job("").replace(job("").find("\"progress\":5"), 12, "\"progress\":\"5\""), "invalid type"},
        {"progress fraction", job("").replace(job("").find("\"progress\":5"), 12, "\"progress\":5.0"), "invalid type"},
        {"state capitalised", job("").replace(job("").find("\"running\""), 9, "\"Running\""),
         "unknown variant `Running`"},
        {"state done", job("").replace(job("").find("\"running\""), 9, "\"done\""), "unknown variant `done`"},
        {"phase from another build", job("").replace(job("").find("\"plan_route\""), 12, "\"warp_drive\""),
         "unknown variant `warp_drive`"},
        {"phase as one-key object", job("").replace(job("").find("\"plan_route\""), 12, R"({"switch_binary":null})"),
         ""},
        {"repair_action null", job(R"(,"repair_action":null)"), ""},
        {"blocker null", job(R"(,"blocker":null)"), ""},
        {"unknown record key", job(R"(,"future":[1,{"b":2}])"), ""},
        {"duplicate record key", job(R"(,"kind":"k")"), "duplicate field `kind`"},
        {"missing kind first", doc(R"({"a":{"id":"a","state":"queued","phase":"queued","progress":0,"updated_at_unix":2}})"),
         "missing field `kind`"},
        {"record null", doc(R"({"a":null})"), "invalid type: null, expected struct DaemonJobRecord"},
        {"record array form",
         doc(R"({"a":["a","k","queued","queued",0,null,null,null,null,null,0,null,null,null,null,1,2]})"), ""},
        {"record array of 16", doc(R"({"a":["a","k","queued","queued",0,null,null,null,null,null,0,null,null,null,null,1]})"),
         "invalid length 16, expected struct DaemonJobRecord with 17 elements"},
        {"record array of 18",
         doc(R"({"a":["a","k","queued","queued",0,null,null,null,null,null,0,null,null,null,null,1,2,3]})"),
         "trailing characters"},
        {"event", doc("{}", "[" + ev + "]"), ""},
        {"event without message",
         doc("{}", R"([{"job_id":"a","state":"queued","phase":"queued","created_at_unix":1}])"),
         "missing field `message`"},
        {"event array of 4", doc("{}", R"([["a","queued","queued","m"]])"),
         "invalid length 4, expected struct DaemonJobEvent with 5 elements"},
        {"document array form", R"([1,{},[]])", ""},
        {"document array of 2", R"([1,{}])", "invalid length 2, expected struct JobStore with 3 elements"},
        {"trailing text", doc("{}") + " x", "trailing characters"},
        {"trailing white space", doc("{}") + " \n\t", ""},
        {"empty text", "", "EOF while parsing a value"},
        {"only white space", "  \n", "EOF while parsing a value"},
        {"not JSON", "jobs", "expected value"},
        {"127 levels", R"({"version":1,"jobs":{},"events":[],"x":)" + deep127 + "}", ""},
        {"128 levels", R"({"version":1,"jobs":{},"events":[],"x":)" + deep128 + "}", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = test::error_of([&] { (void)deserialize_job_store(c.text); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "no error");
        }
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(JobStoreReader, KeepsWhatTheFileSaysWithoutApplyingBounds) {
    const auto doc = deserialize_job_store(
        R"({"version":1,"jobs":{"x":{"id":"other","kind":"k","state":"queued","phase":{"switch_binary":null},"progress":250,)"
        R"("created_at_unix":1,"updated_at_unix":2},"x":{"id":"later","kind":"k","state":"queued","phase":"queued",)"
        R"("progress":0,"created_at_unix":1,"updated_at_unix":2}},"events":[]})");
    ASSERT_EQ(doc.jobs.size(), 1u);
    EXPECT_EQ(doc.jobs.at("x").id, "later");  // the later entry of a repeated key wins, under its key
    EXPECT_EQ(doc.jobs.at("x").recovery_attempts, 0u);

    std::string events;
    for (int i = 0; i < 300; ++i) {
        events += std::string(i ? "," : "") + R"({"job_id":"ghost","state":"queued","phase":"queued","message":"m",)" +
                  R"("created_at_unix":)" + std::to_string(i) + "}";
    }
    EXPECT_EQ(deserialize_job_store(R"({"version":1,"jobs":{},"events":[)" + events + "]}").events.size(), 300u);
}

TEST(JobRecordFunctions, MoveRecordsTheWayOwnersExpect) {
    const auto queued = DaemonJobRecord::create("proxy:a", "ensure_proxy_session");
    EXPECT_EQ(queued.state, JobState::queued);
    EXPECT_EQ(queued.phase, JobPhase::queued);
    EXPECT_EQ(queued.progress, 0);
    EXPECT_EQ(queued.created_at_unix, queued.updated_at_unix);
    EXPECT_GT(queued.created_at_unix, 1700000000u);

    auto waiting = queued;
    waiting.last_error = "boom";
    waiting.retry_after_ms = 500;
    waiting = std::move(waiting).set_progress(JobState::waiting_retry, JobPhase::wait_route_ready, 150);
    EXPECT_EQ(waiting.progress, 100);
    EXPECT_EQ(waiting.retry_after_ms, 500u);
    EXPECT_FALSE(waiting.last_error);

    auto failed = waiting;
    failed.last_error = "kept";
    failed = failed.set_progress(JobState::failed, JobPhase::failed, 100);
    EXPECT_EQ(failed.last_error, "kept");
    EXPECT_FALSE(failed.retry_after_ms);

    auto running = waiting.set_progress(JobState::running, JobPhase::plan_route, 40);
    EXPECT_FALSE(running.retry_after_ms);

    const auto noted = queued.with_next_action("poll_job");
    EXPECT_EQ(noted.next_action, "poll_job");
    EXPECT_EQ(noted.updated_at_unix, queued.updated_at_unix);

    const auto plain = running.mark_failed("gone", std::nullopt);
    EXPECT_EQ(plain.state, JobState::failed);
    EXPECT_EQ(plain.phase, JobPhase::failed);
    EXPECT_EQ(plain.progress, 100);
    EXPECT_EQ(plain.last_error, "gone");
    EXPECT_FALSE(plain.blocker);
    EXPECT_FALSE(plain.repair_action);

    const auto unknown = running.mark_failed("gone", "no_such_class");
    EXPECT_EQ(unknown.blocker, "no_such_class");
    EXPECT_FALSE(unknown.repair_action);

    const auto known = waiting.mark_failed("denied", "ssh_auth_failed");
    EXPECT_EQ(known.repair_action->id, "repair_ssh_auth");
    EXPECT_FALSE(known.retry_after_ms);
}

TEST(JobRecordFunctions, SerializeUsesTheFileKeysAndFallsBackWhenTheActionCannotBeEncoded) {
    auto record = golden_document().jobs.at("self-update:pending");
    EXPECT_EQ(record.serialize().dump(),
              R"({"created_at_unix":1700000200,"id":"self-update:pending","kind":"self_update","phase":"healthy",)"
              R"("progress":100,"state":"healthy","updated_at_unix":1700000300})");
    EXPECT_EQ(golden_document().jobs.at("proxy:ws").serialize()["repair_action"],
              repair_actions_for_failure("handoff_timeout")->to_json());

    record.repair_action = repair_actions_for_failure("ssh_auth_failed");
    record.repair_action->message = "bad \xff byte";
    EXPECT_EQ(record.serialize(), (nlohmann::json{{"id", "self-update:pending"},
                                                  {"kind", "self_update"},
                                                  {"state", "failed"},
                                                  {"phase", "failed"},
                                                  {"last_error", "failed to encode job record"}}));
    EXPECT_EQ(to_json_value(JobPhase::verify_remote_port), "verify_remote_port");
    EXPECT_EQ(to_json_value(JobState::waiting_retry), "waiting_retry");
}

class JobStoreOps : public ::testing::Test {
protected:
    DaemonJobRecord job(std::string id, JobState state, std::uint64_t updated) {
        auto r = DaemonJobRecord::create(std::move(id), "k");
        r.state = state;
        r.updated_at_unix = updated;
        return r;
    }

    kestovarn::test::TempDir dir_;
    test::Runner runner_;
    JobStore store_{fs::path(dir_ / "jobs.json"), JobStoreDocument{}, runner_.blocking()};
};

TEST_F(JobStoreOps, PutReplacesByIdAndEveryPutIsAnEvent) {
    runner_.run(store_.put(job("a", JobState::running, 5), "first"));
    runner_.run(store_.put(job("a", JobState::healthy, 6), "second"));
    runner_.run(store_.put(job("b", JobState::queued, 7), "other"));
    const auto list = runner_.run(store_.list());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].state, JobState::healthy);
    const auto a_events = runner_.run(store_.events(std::string("a")));
    ASSERT_EQ(a_events.size(), 2u);
    EXPECT_EQ(a_events[0].message, "first");
    EXPECT_EQ(a_events[1].state, JobState::healthy);
    EXPECT_EQ(runner_.run(store_.events(std::nullopt)).size(), 3u);
    EXPECT_TRUE(runner_.run(store_.events(std::string("none"))).empty());
    EXPECT_FALSE(runner_.run(store_.get("c")));
    EXPECT_EQ(runner_.run(store_.get("b"))->state, JobState::queued);
    // The file matches memory after every put.
    EXPECT_EQ(load_job_store(store_.path()).jobs.size(), 2u);
}

TEST_F(JobStoreOps, KeepsExactlyTheNewestEvents) {
    for (int i = 0; i < 300; ++i) runner_.run(store_.put(job("a", JobState::running, 1), "put " + std::to_string(i)));
    const auto events = runner_.run(store_.events(std::nullopt));
    ASSERT_EQ(events.size(), job_event_limit);
    EXPECT_EQ(events.front().message, "put 44");
    EXPECT_EQ(events.back().message, "put 299");
    EXPECT_EQ(load_job_store(store_.path()).events, events);
}

TEST_F(JobStoreOps, PrunesTheOldestTerminalJobsSmallerIdFirstAmongEqualTimes) {
    for (int i = 0; i < 63; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "t%02d", i);
        runner_.run(store_.put(job(id, JobState::failed, 100 + i), "done"));
    }
    for (int i = 0; i < 100; ++i) runner_.run(store_.put(job("r" + std::to_string(i), JobState::running, 1), "run"));
    // Two terminal jobs with the oldest time, "old-b" put first: the smaller id "old-a" goes.
    runner_.run(store_.put(job("old-b", JobState::cancelled, 50), "done"));
    EXPECT_EQ(runner_.run(store_.list()).size(), 164u);  // 64 terminal jobs: nothing pruned yet
    runner_.run(store_.put(job("old-a", JobState::healthy, 50), "done"));
    EXPECT_FALSE(runner_.run(store_.get("old-a")));
    EXPECT_TRUE(runner_.run(store_.get("old-b")));
    EXPECT_EQ(runner_.run(store_.list()).size(), 164u);
    runner_.run(store_.put(job("t99", JobState::failed, 1000), "done"));
    EXPECT_FALSE(runner_.run(store_.get("old-b")));
    std::size_t terminal = 0, running = 0;
    for (const auto& r : runner_.run(store_.list())) (is_terminal(r.state) ? terminal : running)++;
    EXPECT_EQ(terminal, terminal_job_limit);
    EXPECT_EQ(running, 100u);  // non-terminal jobs are never pruned
    // Pruned jobs keep their events.
    EXPECT_EQ(runner_.run(store_.events(std::string("old-a"))).size(), 1u);
}

TEST(JobStoreLoad, MissingFileGivesTheEmptyStoreSilently) {
    kestovarn::test::TempDir dir;
    test::LogCapture log(msg::jobs_log);
    EXPECT_EQ(load_job_store(fs::path(dir / "jobs.json")), JobStoreDocument{});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(test::names_in(dir.path()).empty());
}

TEST(JobStoreLoad, UnparsableFileIsSetAsideWithOneWarning) {
    const std::vector<std::string> bad = {
        "not json",
        R"({"version":1,"jobs":{}})",
        R"({"version":1,"jobs":{"a":{"id":"a","kind":"k","state":"done","phase":"queued","progress":0,)"
        R"("created_at_unix":1,"updated_at_unix":1}},"events":[]})",
        "",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        kestovarn::test::TempDir dir;
        const fs::path path = dir / "jobs.json";
        test::write_bytes(path, text);
        test::LogCapture log(msg::jobs_log);
        EXPECT_EQ(load_job_store(path), JobStoreDocument{});
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("failed to parse daemon job store path=" + path.string() + " error="));
        const auto names = test::names_in(dir.path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("jobs.json.corrupt-")) << names[0];
        EXPECT_EQ(test::slurp(dir / names[0]), text);
    }
}

TEST_F(JobStoreOps, StoreWithAFlippedByteIsSetAsideBeforeTheNextPutReplacesIt) {
    const fs::path path = dir_ / "jobs.json";
    runner_.run(store_.put(job("kept", JobState::healthy, 5), "saved"));
    std::string bytes = test::slurp(path);
    const auto at = bytes.find("kept");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = '\xFF';  // one invalid UTF-8 byte inside a job id
    test::write_bytes(path, bytes);

    test::LogCapture log(msg::jobs_log);
    JobStore reloaded = JobStore::load(path, runner_.blocking());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "failed to read daemon job store path=" + path.string() + " error=failed to read " +
                                  path.string() + ": stream did not contain valid UTF-8");
    runner_.run(reloaded.put(job("next", JobState::running, 6), "after"));

    auto names = test::names_in(dir_.path());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "jobs.json");
    EXPECT_TRUE(names[1].starts_with("jobs.json.corrupt-")) << names[1];
    EXPECT_EQ(test::slurp(dir_ / names[1]), bytes);
}

TEST(JobStoreLoad, DirectoryInPlaceOfTheStoreIsSetAside) {
    kestovarn::test::TempDir dir;
    fs::create_directory(dir / "jobs.json");
    test::LogCapture log(msg::jobs_log);
    EXPECT_EQ(load_job_store(fs::path(dir / "jobs.json")), JobStoreDocument{});
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Is a directory"), std::string::npos);
    const auto names = test::names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("jobs.json.corrupt-")) << names[0];
}

}  // namespace
}  // namespace kestovarn::daemon
