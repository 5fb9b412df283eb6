#include "daemon/peer_store.hpp"

#include <gtest/gtest.h>

#include "daemon/store_fixture.hpp"
#include "support/process.hpp"

namespace kestovarn::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view golden = R"({
  "version": 1,
  "peers": {
    "build": {
      "target": "ci@build",
      "state": "installing",
      "health": "unknown",
      "update_required": false,
      "updated_at_unix": 5
    },
    "dev": {
      "target": "dev@host",
      "state": "ready",
      "health": "healthy",
      "version": "0.1.2",
      "control_endpoint": "tcp://127.0.0.1:7000",
      "transport": "quic-native",
      "transport_protocols": [
        "quic",
        "tls-tcp"
      ],
      "service_manager": "systemd-user",
      "descriptor_hash": "sha256:ab",
      "install": {
        "ok": true,
        "steps": [
          "copy",
          "unit"
        ]
      },
      "dependency_report": "none",
      "update_required": true,
      "blocker": "remote_peer_install_failed",
      "repair_action": {
        "id": "repair_remote_peer",
        "label": "Repair remote peer",
        "kind": "remote_peer_repair",
        "command": "kestovarn doctor --json --report --target <target>",
        "interactive": false,
        "requires_elevation": false,
        "retry_after_ms": 1000,
        "message": "Collect a daemon report, then retry the daemon-owned remote peer install."
      },
      "last_error": "exit 1",
      "retry_after_ms": 30000,
      "recovery_attempts": 4,
      "updated_at_unix": 6
    }
  }
})";

PeerStatusRecord minimal_record() {
    PeerStatusRecord r;
    r.target = "ci@build";
    r.state = "installing";
    r.updated_at_unix = 5;
    return r;
}

PeerStatusRecord full_record() {
    PeerStatusRecord r;
    r.target = "dev@host";
    r.state = "ready";
    r.health = "healthy";
    r.version = "0.1.2";
    r.control_endpoint = "tcp://127.0.0.1:7000";
    r.transport = "quic-native";
    r.transport_protocols = {"quic", "tls-tcp"};
    r.service_manager = "systemd-user";
    r.descriptor_hash = "sha256:ab";
    r.install = nlohmann::json{{"steps", {"copy", "unit"}}, {"ok", true}};
    r.dependency_report = "none";
    r.update_required = true;
    r.blocker = "remote_peer_install_failed";
    r.repair_action = repair_actions_for_failure("remote_peer_install_failed");
    r.last_error = "exit 1";
    r.retry_after_ms = 30000;
    r.recovery_attempts = 4;
    r.updated_at_unix = 6;
    return r;
}

PeerStore golden_store() {
    PeerStore s;
    s.peers = {{"dev", full_record()}, {"build", minimal_record()}};
    return s;
}

TEST(PeerStoreFile, WritesTheGoldenTextAndReadsItBackByteForByte) {
    EXPECT_EQ(serialize_peer_store(golden_store()), golden);
    EXPECT_EQ(deserialize_peer_store(golden), golden_store());
    EXPECT_EQ(serialize_peer_store(deserialize_peer_store(golden)), golden);
    EXPECT_EQ(serialize_peer_store(PeerStore{}), "{\n  \"version\": 1,\n  \"peers\": {}\n}");

    kestovarn::test::TempDir dir;
    save_peer_store(fs::path(dir / "peers.json"), golden_store());
    EXPECT_EQ(test::slurp(dir / "peers.json"), golden);
    EXPECT_EQ(test::file_mode(dir / "peers.json"), 0600u);
}

TEST(PeerStoreFile, JsonValueHasTheFileOmissions) {
    EXPECT_EQ(minimal_record().to_json_value().dump(),
              R"({"health":"unknown","state":"installing","target":"ci@build","update_required":false,"updated_at_unix":5})");
    const auto full = full_record().to_json_value();
    EXPECT_EQ(full.size(), 18u);
    EXPECT_EQ(full["transport_protocols"], (nlohmann::json{"quic", "tls-tcp"}));
}

TEST(PeerStoreReader, CaseTable) {
    const std::string rec = R"("target":"t","state":"s","update_required":false,"updated_at_unix":1)";
    auto doc = [](std::string peers) { return R"({"version":1,"peers":)" + peers + "}"; };
    auto with = [&](std::string extra) { return doc(R"({"a":{)" + rec + extra + "}}"); };
    const std::string array18 = R"(["t","s","h",null,null,null,[],null,null,null,null,false,null,null,null,null,0,1])";
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty store", doc("{}"), ""},
        {"missing peers", R"({"version":1})", "missing field `peers`"},
        {"missing version", R"({"peers":{}})", "missing field `version`"},
        {"peers twice", R"({"version":1,"peers":{},"peers":{}})", "duplicate field `peers`"},
        {"peers null", doc("null"), "invalid type: null, expected a map"},
        {"peers array", doc("[]"), "invalid type: sequence, expected a map"},
        {"minimal record", with(""), ""},
        {"record null", doc(R"({"a":null})"), "invalid type: null, expected struct PeerStatusRecord"},
        {"missing update_required", doc(R"({"a":{"target":"t","state":"s","updated_at_unix":1}})"),
         "missing field `update_required`"},
        {"update_required as text", with("").replace(with("").find("false"), 5, "\"no\""), "invalid type"},
        {"health null", with(R"(,"health":null)"), "invalid type: null, expected a string"},
        {"version null", with(R"(,"version":null)"), ""},
        {"transport_protocols null", with(R"(,"transport_protocols":null)"), "invalid type: null, expected a sequence"},
        {"transport_protocols empty", with(R"(,"transport_protocols":[])"), ""},
        {"install of any type", with(R"(,"install":[1,"x"],"dependency_report":7.5)"), ""},
        {"install null", with(R"(,"install":null)"), ""},
        {"keys outside the table", with(R"(,"update_state":"idle","tls_transport":"x","quic_transport":null)"), ""},
        {"retry negative", with(R"(,"retry_after_ms":-1)"), "invalid value: integer `-1`, expected u64"},
        {"recovery past u32", with(R"(,"recovery_attempts":4294967296)"), "invalid value"},
        {"repair_action null", with(R"(,"repair_action":null)"), ""},
        {"duplicate state", with(R"(,"state":"s")"), "duplicate field `state`"},
        {"record array of 18", doc(R"({"a":)" + array18 + "}"), ""},
        {"record array of 17", doc(R"({"a":)" + array18.substr(0, array18.size() - 3) + "]}"),
         "invalid length 17, expected struct PeerStatusRecord with 18 elements"},
        {"record array of 19", doc(R"({"a":)" + array18.substr(0, array18.size() - 1) + ",2]}"), "trailing characters"},
        {"document array of 1", "[1]", "invalid length 1, expected struct PeerStore with 2 elements"},
        {"trailing text", doc("{}") + " ]", "trailing characters"},
        {"empty", "", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = test::error_of([&] { (void)deserialize_peer_store(c.text); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "no error");
        }
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Nested objects inside `install`; document, peers and record are the first three levels.
    auto nested = [](int levels) {
        std::string open, close;
        for (int i = 0; i < levels; ++i) {
            open += R"({"k":)";
            close += "}";
        }
        return open + "1" + close;
    };
    EXPECT_EQ(test::error_of([&] { (void)deserialize_peer_store(with(R"(,"install":)" + nested(124))); }), "no error");
    EXPECT_NE(test::error_of([&] { (void)deserialize_peer_store(with(R"(,"install":)" + nested(125))); })
                  .find("recursion limit exceeded"),
              std::string::npos);
}

TEST(PeerStoreReader, DefaultsAndRepeatedAliases) {
    const auto store = deserialize_peer_store(
        R"({"version":8,"peers":{"a":{"target":"first","state":"s","update_required":true,"updated_at_unix":1},)"
        R"("a":{"target":"later","state":"s","update_required":false,"updated_at_unix":2}}})");
    ASSERT_EQ(store.peers.size(), 1u);
    const auto& r = store.peers.at("a");
    EXPECT_EQ(r.target, "later");
    EXPECT_EQ(r.health, "unknown");
    EXPECT_TRUE(r.transport_protocols.empty());
    EXPECT_EQ(r.recovery_attempts, 0u);
    EXPECT_FALSE(r.install || r.version || r.repair_action);
    EXPECT_EQ(store.version, 8u);
}

class PeerStoreOps : public ::testing::Test {
protected:
    kestovarn::test::TempDir dir_;
    test::Runner runner_;
    PeerStore loaded() {
        PeerStore s;
        s.version = 8;
        return s;
    }
    PeerStoreFile file_ = open_peer_store(fs::path(dir_ / "peers.json"), loaded(), runner_.blocking());
};

TEST_F(PeerStoreOps, UpsertReplacesWholeAndWritesVersionOne) {
    EXPECT_EQ(runner_.run(peer_status_lookup(file_)), nlohmann::json::array());
    runner_.run(upsert_peer_status(file_, "dev", full_record()));
    runner_.run(upsert_peer_status(file_, "build", minimal_record()));
    auto second = minimal_record();
    second.target = "dev@other";
    runner_.run(upsert_peer_status(file_, "dev", second));
    EXPECT_EQ(runner_.run(get_peer_status(file_, "dev")), second);
    EXPECT_FALSE(runner_.run(get_peer_status(file_, "none")));
    const auto lookup = runner_.run(peer_status_lookup(file_));
    ASSERT_EQ(lookup.size(), 2u);
    EXPECT_EQ(lookup[0]["target"], "ci@build");
    EXPECT_EQ(lookup[1]["target"], "dev@other");
    const auto stored = load_peer_store(file_.path());
    EXPECT_EQ(stored.version, 1u);
    EXPECT_EQ(stored.peers.at("dev"), second);
}

}  // namespace
}  // namespace kestovarn::daemon
