// The peer commands against real nodes: a node bootstrapped over the loopback sshd for
// ensure, list, checks, refresh, rotation and forget; and a stand-in program at the remote
// path that prints odd descriptors for the version check, views, diff and reconcile, which
// must be exact and write nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/document.hpp"
#include "peers/peer_fixture.hpp"

namespace {

using namespace kvn_test;

class PeerCommands : public RemotePeer {
protected:
    fs::path config_path() const { return local_home / ".kestovarn" / "config.toml"; }
    kestovarn::config::ConfigFile local_config() const {
        return kestovarn::config::decode_config_toml(read_file(config_path()));
    }
    kestovarn::config::ConfigFile remote_config() const {
        return kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    }
    json peer(const std::string& cmd, json bootstrap) { return send({{"cmd", cmd}, {"bootstrap", std::move(bootstrap)}}); }
    // A program the remote user runs in place of the node's control client.
    std::string stand_in(const json& descriptor) {
        const fs::path path = staging / "stand-in";
        write_file(path, "#!/bin/sh\ncat <<'EOF'\n" + descriptor.dump() + "\nEOF\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
};
KVN_SUITE_LABELS(PeerCommands);

TEST_F(PeerCommands, BootstrappedPeerIsListedCheckedRotatedAndForgotten) {
    auto b = bootstrap(std::string("lab"), false, user_key.private_key);
    auto reply = peer("peer_ensure", b);
    ASSERT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    EXPECT_EQ(reply["state"], "bootstrapped");
    EXPECT_EQ(reply["message"], "peer lab bootstrapped");
    EXPECT_EQ(reply["kind"], "peer_ensure");
    EXPECT_EQ(reply["requires_external_ssh"], false);
    reply = peer("peer_ensure", b);
    EXPECT_EQ(reply["state"], "ready");
    EXPECT_EQ(reply["next_action"], "reuse_recorded_peer");
    reply = peer("peer_bootstrap", b);
    EXPECT_EQ(reply["message"], "peer lab already recorded");
    EXPECT_EQ(reply["changed"], false);

    const auto token = *remote_config().daemon.token;
    reply = send({{"cmd", "peer_list"}});
    ASSERT_EQ(reply["peers"].size(), 1u) << reply.dump(2);
    EXPECT_EQ(reply["peers"][0]["alias"], "lab");
    EXPECT_EQ(reply["peers"][0]["auth"]["token"], true);
    EXPECT_EQ(reply.dump().find(token), std::string::npos);

    // The checks compare and write nothing.
    const auto before = read_file(config_path());
    reply = peer("peer_check_version", b);
    EXPECT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["kind"], "peer_version_check");
    EXPECT_EQ(reply["status"], "compatible") << reply.dump(2);
    reply = peer("peer_diff", b);
    EXPECT_EQ(reply["kind"], "peer_diff");
    EXPECT_EQ(reply["diff"], json::array()) << reply["diff"].dump(2);
    EXPECT_EQ(reply["next_action"], "none");
    reply = peer("peer_reconcile", b);
    EXPECT_EQ(reply["dry_run"], true);
    EXPECT_EQ(reply["issues"], json::array()) << reply["issues"].dump(2);
    EXPECT_EQ(reply["adoption_plan"]["needed"], false);
    EXPECT_EQ(read_file(config_path()), before);

    // Rotation: both sides hold the same new token, no reply shows it.
    const auto generation = local_config().peers.at("lab").token_metadata->generation;
    reply = peer("peer_rotate_token", b);
    ASSERT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    EXPECT_EQ(reply["message"], "peer lab token rotated");
    const auto rotated = *remote_config().daemon.token;
    EXPECT_NE(rotated, token);
    const auto local = local_config();
    EXPECT_EQ(local.peers.at("lab").token, rotated);
    EXPECT_EQ(local.profiles.at("lab").remote_token, rotated);
    EXPECT_EQ(local.peers.at("lab").trust, "ssh-token-rotate");
    EXPECT_GT(local.peers.at("lab").token_metadata->generation, generation);
    EXPECT_EQ(reply.dump().find(rotated), std::string::npos);
    EXPECT_FALSE(reply["remote_response"].contains("token"));
    reply = peer("peer_diff", b);
    EXPECT_EQ(reply["diff"], json::array()) << reply["diff"].dump(2);

    reply = peer("peer_refresh", b);
    EXPECT_EQ(reply["message"], "peer lab refreshed") << reply.dump(2);
    EXPECT_EQ(reply["changed"], true);
    EXPECT_EQ(local_config().peers.at("lab").token, rotated);

    reply = send({{"cmd", "peer_forget"}, {"alias", "lab"}});
    EXPECT_EQ(reply["message"], "peer lab forgotten");
    reply = send({{"cmd", "peer_forget"}, {"alias", "lab"}});
    EXPECT_EQ(reply["error"], "peer lab is not recorded");
    EXPECT_TRUE(local_config().peers.empty());
}

TEST_F(PeerCommands, OddDescriptorsAreJudgedExactlyAndNothingIsWritten) {
    const json descriptor = {
        {"ok", true},
        {"version", 2},
        {"node_id", "odd-node"},
        {"control_api_version", 70000},
        {"peer_protocol_version", -1},
        {"features", {"frames-v1", 7, nullptr, "socks5h"}},
        {"transport_protocols", {"tls-tcp", 7, "quic"}},
        {"auth", {{"control_token", "yes"}, {"token_generation", 1.0}}},
    };
    auto b = bootstrap(std::string("odd"), false, user_key.private_key);
    b["remote_path"] = stand_in(descriptor);
    // Something to keep unchanged.
    send({{"cmd", "status"}});
    const auto before = fs::exists(config_path()) ? read_file(config_path()) : std::string();

    auto check = peer("peer_check_version", b);
    EXPECT_EQ(check["ok"], true) << check.dump(2);
    EXPECT_TRUE(check["remote"]["version"].is_null());
    EXPECT_TRUE(check["remote"]["control_api_version"].is_null());
    EXPECT_TRUE(check["remote"]["peer_protocol_version"].is_null());
    EXPECT_EQ(check["remote"]["features"], json({"frames-v1", "socks5h"}));
    EXPECT_EQ(check["compatible"], false) << check.dump(2);
    EXPECT_FALSE(check.contains("recorded"));

    auto diff = peer("peer_diff", b);
    ASSERT_TRUE(diff["diff"].is_array()) << diff.dump(2);
    std::map<std::string, json> by_field;
    for (const auto& e : diff["diff"]) by_field[e["field"]] = e;
    EXPECT_EQ(diff["diff"][0]["field"], "peer.recorded");
    EXPECT_EQ(diff["diff"][1]["field"], "profile.recorded");
    EXPECT_EQ(by_field["peer.version"]["remote"], 2);
    EXPECT_EQ(by_field["peer.transport_protocols"]["remote"], json({"tls-tcp", "quic"}));
    // A float generation is not the integer a record would hold, and a text token flag
    // falls back to whether a token is configured (none here: no entry).
    EXPECT_TRUE(by_field["auth.token_generation"]["remote"].is_number_float()) << diff.dump(2);
    EXPECT_EQ(by_field.count("auth.token"), 0u);
    EXPECT_EQ(diff["remote"]["control_endpoint"], "tcp://127.0.0.1:" + std::to_string(control_port));
    EXPECT_EQ(diff["local"]["peer"]["recorded"], false);
    EXPECT_EQ(diff["local"]["auth"]["token"], false);
    EXPECT_EQ(diff["next_action"], "peer-refresh");

    auto plan = peer("peer_reconcile", b);
    ASSERT_TRUE(plan["issues"].is_array()) << plan.dump(2);
    std::vector<std::string> codes;
    for (const auto& i : plan["issues"]) codes.push_back(i["code"]);
    EXPECT_EQ(codes, (std::vector<std::string>{"missing_local_record", "version_mismatch"})) << plan.dump(2);
    EXPECT_EQ(plan["issues"][1]["severity"], "error");
    EXPECT_EQ(plan["issues"][1]["fallback_when_compatible"], false);
    EXPECT_EQ(plan["adoption_plan"]["mode"], "adopt-existing-daemon");
    EXPECT_EQ(plan["diff"]["diff"], diff["diff"]);
    EXPECT_EQ(plan["changed"], false);

    EXPECT_EQ(fs::exists(config_path()) ? read_file(config_path()) : std::string(), before);
}

}  // namespace
