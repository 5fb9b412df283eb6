#include "daemon/daemon_state.hpp"

#include <gtest/gtest.h>

#include "common/version.hpp"
#include "daemon/store_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view golden = R"({
  "version": 1,
  "daemon": {
    "schema_version": 7,
    "version": "0.1.2",
    "health": "healthy",
    "update_state": "staged",
    "update": {
      "backup_path": null,
      "last_error": null,
      "source": "https://example.invalid/kestovarn",
      "staged_hash": "ab12",
      "staged_path": "/var/lib/kestovarn/updates/kestovarn",
      "staged_version": "0.1.3",
      "state": "staged",
      "switch_script": null,
      "updated_at_unix": 1700000050
    },
    "control_endpoint": "unix:///run/kestovarn/control.sock",
    "name": "dev@box",
    "started_at_unix": 1700000000,
    "updated_at_unix": 1700000050
  }
})";

DaemonStateStore golden_store() {
    DaemonStateStore s;
    s.daemon.schema_version = 7;
    s.daemon.version = "0.1.2";
    s.daemon.health = "healthy";
    s.daemon.update_state = "staged";
    s.daemon.update = nlohmann::json{{"state", "staged"},
                                     {"source", "https://example.invalid/kestovarn"},
                                     {"staged_path", "/var/lib/kestovarn/updates/kestovarn"},
                                     {"staged_hash", "ab12"},
                                     {"staged_version", "0.1.3"},
                                     {"switch_script", nullptr},
                                     {"backup_path", nullptr},
                                     {"last_error", nullptr},
                                     {"updated_at_unix", 1700000050}};
    s.daemon.control_endpoint = "unix:///run/kestovarn/control.sock";
    s.daemon.name = "dev@box";
    s.daemon.started_at_unix = 1700000000;
    s.daemon.updated_at_unix = 1700000050;
    return s;
}

TEST(DaemonStateFile, WritesTheGoldenTextAndReadsItBackByteForByte) {
    EXPECT_EQ(serialize_daemon_state_store(golden_store()), golden);
    EXPECT_EQ(deserialize_daemon_state_store(golden), golden_store());
    EXPECT_EQ(serialize_daemon_state_store(deserialize_daemon_state_store(golden)), golden);

    kestovarn::test::TempDir dir;
    save_daemon_state_store(fs::path(dir / "daemon_state.json"), golden_store());
    EXPECT_EQ(test::slurp(dir / "daemon_state.json"), golden);
    EXPECT_EQ(test::file_mode(dir / "daemon_state.json"), 0600u);
}

TEST(DaemonStateFile, DefaultStoreLeavesAbsentKeysOut) {
    auto store = default_daemon_state_store();
    EXPECT_EQ(store.daemon.health, "starting");
    EXPECT_EQ(store.daemon.update_state, "idle");
    EXPECT_EQ(store.daemon.version, common::version);
    EXPECT_EQ(store.daemon.started_at_unix, store.daemon.updated_at_unix);
    store.daemon.started_at_unix = store.daemon.updated_at_unix = 5;
    EXPECT_EQ(serialize_daemon_state_store(store),
              "{\n  \"version\": 1,\n  \"daemon\": {\n    \"schema_version\": 1,\n    \"version\": \"0.1.2\",\n"
              "    \"health\": \"starting\",\n    \"update_state\": \"idle\",\n    \"started_at_unix\": 5,\n"
              "    \"updated_at_unix\": 5\n  }\n}");
}

TEST(DaemonStateReader, CaseTable) {
    const std::string rec = R"("schema_version":1,"version":"0.1.2","health":"healthy","update_state":"idle",)"
                            R"("started_at_unix":1,"updated_at_unix":2)";
    auto doc = [&](std::string extra) { return R"({"version":1,"daemon":{)" + rec + extra + "}}"; };
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"plain", doc(""), ""},
        {"update null", doc(R"(,"update":null)"), ""},
        {"update any value", doc(R"(,"update":[1,"two",{"z":1,"a":2}])"), ""},
        {"name null", doc(R"(,"name":null,"control_endpoint":null)"), ""},
        {"unknown key inside daemon", doc(R"(,"future":true)"), ""},
        {"any health text", doc("").replace(doc("").find("\"healthy\""), 9, "\"sideways\""), ""},
        {"missing health", R"({"version":1,"daemon":{"schema_version":1,"version":"v","update_state":"idle",)"
                           R"("started_at_unix":1,"updated_at_unix":2}})",
         "missing field `health`"},
        {"negative start", doc("").replace(doc("").find("\"started_at_unix\":1"), 19, "\"started_at_unix\":-1"),
         "invalid value: integer `-1`, expected u64"},
        {"daemon twice", R"({"version":1,"daemon":{)" + rec + R"(},"daemon":{)" + rec + "}}", "duplicate field `daemon`"},
        {"daemon null", R"({"version":1,"daemon":null})", "invalid type: null, expected struct DaemonStateRecord"},
        {"record array form", R"({"version":5,"daemon":[7,"v","h","u",null,null,null,1,2]})", ""},
        {"record array of 8", R"({"version":5,"daemon":[7,"v","h","u",null,null,null,1]})",
         "invalid length 8, expected struct DaemonStateRecord with 9 elements"},
        {"document array of 1", R"([1])", "invalid length 1, expected struct DaemonStateStore with 2 elements"},
        {"version past u32", R"({"version":4294967296,"daemon":{)" + rec + "}}", "invalid value"},
        {"trailing text", doc("") + "}", "trailing characters"},
        {"empty", "", "EOF while parsing a value"},
        {"127 levels", doc(R"(,"update":)" + std::string(125, '[') + std::string(125, ']')), ""},
        {"128 levels", doc(R"(,"update":)" + std::string(126, '[') + std::string(126, ']')), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = test::error_of([&] { (void)deserialize_daemon_state_store(c.text); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "no error");
        }
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(DaemonStateReader, WritesBackWhatItKeeps) {
    const auto store = deserialize_daemon_state_store(
        R"({"daemon":{"update":{"z":1,"a":{"y":2,"b":3}},"future":1,"schema_version":7,"version":"v","health":"h",)"
        R"("update_state":"u","started_at_unix":1,"updated_at_unix":2,"name":null},"version":5})");
    EXPECT_EQ(store.version, 5u);
    EXPECT_EQ(store.daemon.schema_version, 7u);
    EXPECT_FALSE(store.daemon.name);
    const auto text = serialize_daemon_state_store(store);
    EXPECT_NE(text.find("\"update\": {\n      \"a\": {\n        \"b\": 3,\n        \"y\": 2\n      },\n      \"z\": 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("future"), std::string::npos);
}

TEST(DaemonStateReader, NullUpdateIsWrittenBackWithoutTheKey) {
    const auto store = deserialize_daemon_state_store(
        R"({"version":1,"daemon":{"schema_version":1,"version":"v","health":"h","update_state":"u","update":null,)"
        R"("started_at_unix":1,"updated_at_unix":2}})");
    EXPECT_FALSE(store.daemon.update);
    EXPECT_EQ(serialize_daemon_state_store(store).find("update\""), std::string::npos);
}

class DaemonStateOps : public ::testing::Test {
protected:
    kestovarn::test::TempDir dir_;
    test::Runner runner_;
    DaemonStateStoreFile file_ =
        open_daemon_state_store(fs::path(dir_ / "daemon_state.json"), default_daemon_state_store(), runner_.blocking());
};

TEST_F(DaemonStateOps, SnapshotHasOnlyThePresentKeys) {
    const auto snapshot = runner_.run(daemon_state_snapshot(file_));
    EXPECT_FALSE(snapshot.contains("name"));
    EXPECT_FALSE(snapshot.contains("control_endpoint"));
    EXPECT_FALSE(snapshot.contains("update"));
    EXPECT_EQ(snapshot["health"], "starting");
    EXPECT_FALSE(fs::exists(file_.path()));  // reading writes nothing
}

TEST_F(DaemonStateOps, UpdateStepsSetHealthAndTheUpdateObject) {
    struct Case {
        std::string status;
        std::string health;
    };
    for (const Case& c : {Case{"failed", "degraded"}, Case{"staged", "healthy"}, Case{"", "healthy"},
                          Case{"Failed", "healthy"}}) {
        SCOPED_TRACE(c.status);
        DaemonUpdateStatus step;
        step.status = c.status;
        step.source = "file:///tmp/new";
        const auto update = runner_.run(record_daemon_update_state(file_, step));
        EXPECT_EQ(update["state"], c.status);
        EXPECT_EQ(update["source"], "file:///tmp/new");
        for (const char* key : {"staged_path", "staged_hash", "staged_version", "switch_script", "backup_path",
                                "last_error"}) {
            ASSERT_TRUE(update.contains(key)) << key;
            EXPECT_TRUE(update[key].is_null()) << key;
        }
        const auto stored = load_daemon_state_store(file_.path());
        EXPECT_EQ(stored.daemon.health, c.health);
        EXPECT_EQ(stored.daemon.update_state, c.status);
        EXPECT_EQ(stored.daemon.update, update);
        EXPECT_EQ(runner_.run(daemon_state_snapshot(file_))["update"], update);
    }
}

TEST_F(DaemonStateOps, UpdateStepKeepsTheStoredSchemaVersion) {
    auto store = default_daemon_state_store();
    store.daemon.schema_version = 7;
    DaemonStateStoreFile file = open_daemon_state_store(fs::path(dir_ / "kept.json"), store, runner_.blocking());
    DaemonUpdateStatus step;
    step.status = "staged";
    runner_.run(record_daemon_update_state(file, step));
    EXPECT_EQ(load_daemon_state_store(file.path()).daemon.schema_version, 7u);
}

TEST_F(DaemonStateOps, StartCompletesASwitchOnlyWhenTheStagedProgramRuns) {
    struct Case {
        const char* name;
        std::optional<std::string> staged_hash;
        std::optional<std::string> running_hash;
        SwitchOutcome outcome;
        const char* update_state;
        const char* health;
    };
    const Case cases[] = {
        {"no staged hash keeps the plain rule", std::nullopt, std::nullopt, SwitchOutcome::completed, "healthy", "healthy"},
        {"the staged program runs", "aa11", "aa11", SwitchOutcome::completed, "healthy", "healthy"},
        {"the old program came back", "aa11", "bb22", SwitchOutcome::not_replaced, "failed", "degraded"},
        {"the running program cannot be read", "aa11", std::nullopt, SwitchOutcome::not_replaced, "failed", "degraded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonUpdateStatus step;
        step.status = "restart_daemon";
        step.source = "/src/kestovarn";
        step.staged_hash = c.staged_hash;
        runner_.run(record_daemon_update_state(file_, step));
        EXPECT_EQ(runner_.run(awaited_staged_hash(file_)), c.staged_hash);
        EXPECT_EQ(runner_.run(record_daemon_start(file_, "unix:///run/k.sock", "dev@box", c.running_hash)), c.outcome);
        auto stored = load_daemon_state_store(file_.path());
        EXPECT_EQ(stored.daemon.update_state, c.update_state);
        EXPECT_EQ(stored.daemon.health, c.health);
        ASSERT_TRUE(stored.daemon.update);
        const auto& update = *stored.daemon.update;
        EXPECT_EQ(update["state"], c.update_state);
        EXPECT_EQ(update["source"], "/src/kestovarn");  // the step's other keys stay
        if (c.outcome == SwitchOutcome::completed) {
            EXPECT_EQ(update["message"], "daemon restarted after staged update");
        }
        else EXPECT_EQ(update["last_error"], "daemon restarted without the staged binary");
        EXPECT_EQ(stored.daemon.control_endpoint, "unix:///run/k.sock");
        EXPECT_EQ(stored.daemon.name, "dev@box");
        // The next start has nothing to complete.
        EXPECT_EQ(runner_.run(awaited_staged_hash(file_)), std::nullopt);
        EXPECT_EQ(runner_.run(record_daemon_start(file_, "tcp://127.0.0.1:7000", "dev@box", c.running_hash)),
                  SwitchOutcome::none);
        EXPECT_EQ(load_daemon_state_store(file_.path()).daemon.update_state, "idle");
    }
}

}  // namespace
}  // namespace kestovarn::daemon
