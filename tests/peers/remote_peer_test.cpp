// Remote peer jobs between two real daemons: this node's `node daemon` (its own
// KESTOVARN_HOME, a Unix control socket, a loopback transport, no SSH agent) installs or
// adopts the remote node of a fresh local user behind a loopback sshd; requests go
// through `node control send`, jobs are polled with `job_status`.
#include <gtest/gtest.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/remote_user.hpp"

namespace {

using namespace kvn_test;
using nlohmann::json;

class RemotePeer : public RemoteUserTest {
protected:
    std::uint16_t tcp_port = static_cast<std::uint16_t>(31000 + (::getpid() * 7) % 9000);
    int local_transport = kestovarn::test::free_port();
    fs::path socket = tmp / "control.sock";
    std::unique_ptr<kestovarn::test::Process> daemon;

    void SetUp() override {
        RemoteUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        daemon = std::make_unique<kestovarn::test::Process>(
            std::vector<std::string>{KVN_BINARY, "node", "daemon", "--control", endpoint(), "--transport",
                                     "127.0.0.1:" + std::to_string(local_transport), "--name", "local"},
            (tmp / "daemon.log").string(),
            std::map<std::string, std::string>{{"KESTOVARN_HOME", (local_home / ".kestovarn").string()},
                                               {"HOME", local_home.string()},
                                               {"SSH_AUTH_SOCK", ""}});
        ASSERT_TRUE(wait_for_log("node daemon started")) << daemon_log();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "daemon log:\n" << daemon_log();
        daemon.reset();
        RemoteUserTest::TearDown();
    }

    std::string endpoint() const { return "unix://" + socket.string(); }
    std::string daemon_log() const { return read_file(tmp / "daemon.log"); }
    bool wait_for_log(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (daemon_log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    json bootstrap(std::optional<std::string> alias, bool force, const fs::path& identity) const {
        return {{"target", target()},
                {"alias", alias ? json(*alias) : json(nullptr)},
                {"force", force},
                {"ssh_args", json::array()},
                {"user", nullptr},
                {"port", sshd->port()},
                {"identity", json::array({identity.string()})},
                {"config", nullptr},
                {"known_hosts", known_hosts.string()},
                {"accept_new", false},
                {"insecure_ignore_host_key", false},
                {"jump", json::array()},
                {"remote_path", nullptr},
                {"remote_bin", uploaded_program()},
                {"remote_os", "auto"},
                {"remote_token", nullptr},
                {"remote_tcp", "127.0.0.1:" + std::to_string(tcp_port)},
                {"remote_control", "127.0.0.1:" + std::to_string(tcp_port + 1)}};
    }

    json send(json request) {
        request["api_version"] = 1;
        auto r = kestovarn::test::run({KVN_BINARY, "node", "control", "--endpoint", endpoint(), "send", request.dump()},
                                      60s, {}, {{"KESTOVARN_HOME", (local_home / ".kestovarn").string()}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << daemon_log();
        return json::parse(r.out, nullptr, false);
    }

    // The job once it is healthy or failed (bounded).
    json wait_for_job(const std::string& id) {
        json job;
        for (int i = 0; i < 360; ++i) {
            job = send({{"cmd", "job_status"}, {"id", id}})["job"];
            if (job.is_object() && (job["state"] == "healthy" || job["state"] == "failed")) return job;
            std::this_thread::sleep_for(500ms);
        }
        ADD_FAILURE() << "job " << id << " did not end: " << job.dump() << daemon_log();
        return job;
    }
    std::vector<std::string> events(const std::string& id) {
        std::vector<std::string> out;
        const auto reply = send({{"cmd", "job_events"}, {"id", id}});
        EXPECT_TRUE(reply["events"].is_array()) << reply.dump();
        for (const auto& e : reply["events"]) out.push_back(e["message"]);
        return out;
    }
    std::vector<std::string> events_since(const std::string& id, std::size_t from) {
        auto all = events(id);
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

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
