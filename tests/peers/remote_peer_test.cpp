// Remote peer jobs between two real daemons: install, adopt, forced reinstall and a
// failed installation that keeps its class.
#include <gtest/gtest.h>

#include "config/document.hpp"
#include "peers/peer_fixture.hpp"

namespace {

using namespace kvn_test;

TEST_F(RemotePeer, EnsureInstallsThenAdoptsAndForceReinstalls) {
    const std::string alias = "Lab Box";
    const std::string id = "remote-peer:lab-box";
    auto reply = send({{"cmd", "remote_peer_ensure"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["status"], "accepted");
    EXPECT_EQ(reply["job_id"], id);
    EXPECT_EQ(reply["alias"], alias);
    EXPECT_EQ(reply["kind"], "remote_peer_ensure");

    auto job = wait_for_job(id);
    EXPECT_EQ(job["state"], "healthy") << job.dump() << daemon_log();
    EXPECT_EQ(job["progress"], 100);
    EXPECT_EQ(job["kind"], "ensure_remote_peer");
    EXPECT_EQ(job["target"], alias);
    const std::vector<std::string> installed{"remote peer ensure accepted",
                                             "inspecting persistent remote peer descriptor",
                                             "remote descriptor unavailable; bootstrapping persistent peer",
                                             "checking remote peer dependencies",
                                             "staging remote peer binary",
                                             "writing remote peer configuration",
                                             "installing remote peer service",
                                             "remote peer service answered health probe",
                                             "persistent remote peer installed and recorded",
                                             "remote peer ready"};
    EXPECT_EQ(events(id), installed);

    auto status = send({{"cmd", "remote_peer_status"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["target"], alias);
    EXPECT_EQ(status["peer"]["state"], "healthy");
    EXPECT_EQ(status["peer"]["version"], "0.1.2");
    EXPECT_EQ(status["peer"]["update_required"], false);
    EXPECT_EQ(status["peer"]["service_manager"], "auto");
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    ASSERT_EQ(local.peers.count(alias), 1u);
    // The running daemon's endpoint was recorded for the remote node to reach back.
    EXPECT_EQ(local.daemon.control_endpoint, endpoint());
    const auto remote = kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at(alias).token, remote.daemon.token);

    // A current node is adopted as it is.
    auto before = events(id).size();
    reply = send({{"cmd", "remote_peer_ensure"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
    EXPECT_EQ(wait_for_job(id)["state"], "healthy");
    EXPECT_EQ(events_since(id, before),
              (std::vector<std::string>{"remote peer ensure accepted", "inspecting persistent remote peer descriptor",
                                        "persistent remote peer descriptor adopted", "remote peer ready"}));
    EXPECT_EQ(user_processes("node daemon").size(), 1u);

    // A forced repair reinstalls, as an update job.
    before = events(id).size();
    reply = send({{"cmd", "remote_peer_repair"}, {"bootstrap", bootstrap(alias, true, user_key.private_key)}});
    EXPECT_EQ(reply["kind"], "remote_peer_repair");
    job = wait_for_job(id);
    EXPECT_EQ(job["state"], "healthy") << daemon_log();
    EXPECT_EQ(job["kind"], "remote_peer_update");
    const auto repaired = events_since(id, before);
    ASSERT_GE(repaired.size(), 3u);
    EXPECT_EQ(repaired[0], "remote peer repair accepted");
    EXPECT_EQ(repaired[2], "remote descriptor is stale; bootstrapping persistent peer");
    EXPECT_EQ(repaired.back(), "remote peer ready");
    const auto again = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    const auto remote_again = kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(again.peers.at(alias).token, remote_again.daemon.token);
    EXPECT_EQ(user_processes("node daemon").size(), 1u);

    // Every peer, without an alias.
    status = send({{"cmd", "remote_peer_status"}});
    EXPECT_EQ(status["ok"], true);
    EXPECT_TRUE(status["target"].is_null());
    ASSERT_EQ(status["peer"].size(), 1u);
    EXPECT_EQ(status["peer"][0]["target"], alias);
}

TEST_F(RemotePeer, AFailedInstallKeepsItsClassAndRepair) {
    const auto stranger = generate_key(tmp / "keys" / "stranger");
    auto reply = send({{"cmd", "peer_update"}, {"bootstrap", bootstrap(std::nullopt, false, stranger.private_key)}});
    EXPECT_EQ(reply["kind"], "peer_update");
    EXPECT_EQ(reply["broker_api"], "v0.2");
    EXPECT_EQ(reply["requires_external_ssh"], false);
    const std::string id = reply["job_id"];
    EXPECT_EQ(id, "remote-peer:" + user + "-127-0-0-1");
    auto job = wait_for_job(id);
    EXPECT_EQ(job["state"], "failed");
    EXPECT_EQ(job["blocker"], "ssh_auth_failed") << job.dump();
    EXPECT_NE(job["last_error"].get<std::string>().find("SSH authentication failed"), std::string::npos);
    EXPECT_EQ(job["next_action"], "run kestovarn doctor --json --report");
    EXPECT_TRUE(job["repair_action"].is_object()) << job.dump();
    EXPECT_EQ(events(id).back(), "remote peer ensure failed");
    auto status = send({{"cmd", "remote_peer_status"}, {"alias", target()}});
    EXPECT_EQ(status["peer"]["state"], "failed");
    EXPECT_EQ(status["peer"]["blocker"], "ssh_auth_failed");

    // Neither bootstrap nor proxy session; peer_update without bootstrap; an unknown peer.
    auto refused = send({{"cmd", "remote_peer_ensure"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "remote_peer_ensure requires bootstrap or proxy_session") << refused.dump();
    refused = send({{"cmd", "peer_update"}});
    EXPECT_EQ(refused["code"], "bad_request");
    EXPECT_EQ(refused["error"], "peer_update requires bootstrap args");
    status = send({{"cmd", "remote_peer_status"}, {"alias", "nobody"}});
    EXPECT_EQ(status["ok"], false);
    EXPECT_TRUE(status["peer"].is_null());
}

}  // namespace
