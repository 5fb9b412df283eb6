// Remote peer jobs between two real daemons: install, adopt, forced reinstall and a
// failed installation that keeps its class.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "config/document.hpp"
#include "peers/peer_fixture.hpp"
#include "support/temporary_user.hpp"

namespace {

using namespace kvn_test;

KVN_SUITE_LABELS(RemotePeer);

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

KVN_SUITE_LABELS(SessionPeer);

TEST_F(SessionPeer, EnsureForAProxySessionStopsAtRecordPeer) {
    const json spec = session_spec("WS 1", 19180);
    // The spec's target is the key even beside a bootstrap with another alias.
    auto reply = send({{"cmd", "remote_peer_ensure"},
                       {"proxy_session", spec},
                       {"bootstrap", bootstrap(std::string("other"), false, user_key.private_key)}});
    EXPECT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["alias"], target());
    const std::string id = reply["job_id"];
    EXPECT_EQ(id, "remote-peer:" + user + "-127-0-0-1");
    json job;
    kestovarn::test::eventually(
        [&] {
            job = send({{"cmd", "job_status"}, {"id", id}})["job"];
            return job.is_object() && (job["phase"] == "record_peer" || job["state"] == "failed");
        },
        120s);
    EXPECT_EQ(job["state"], "running") << job.dump(2) << daemon_log();
    EXPECT_EQ(job["phase"], "record_peer");
    EXPECT_EQ(job["progress"], 44);
    EXPECT_EQ(job["next_action"], "continue_proxy_session");
    EXPECT_EQ(job["route_id"], "v3-ws-1");
    EXPECT_EQ(job["remote_url"], "socks5h://127.0.0.1:19180");
    // The job stops there; its event may land a moment after the phase.
    std::string last;
    kestovarn::test::eventually(
        [&] {
            const auto all = events(id);
            last = all.empty() ? "" : all.back();
            return last == "persistent remote peer installed and recorded";
        },
        10s);
    EXPECT_EQ(last, "persistent remote peer installed and recorded");
    const auto sessions = json::parse(read_file(local_home / ".kestovarn" / "sessions.json"));
    const auto& session = sessions["sessions"]["session:ws-1"];
    EXPECT_EQ(session["phase"], "record_peer") << sessions.dump(2);
    EXPECT_EQ(session["job_id"], id);
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    ASSERT_EQ(local.peers.count(target()), 1u);
    // The session's peer is given this daemon's own token: one token for both sides.
    EXPECT_EQ(local.peers.at(target()).token, local.daemon.token);
}

// A rotation, then the session's next ensure: the adoption keeps the token the node holds
// (the rotated one, recorded for it), never this daemon's own, which the node was not given.
TEST_F(SessionPeer, TheNextAdoptionKeepsARotatedToken) {
    const json spec = session_spec("rotated", 19181);
    const json ensure = {{"cmd", "remote_peer_ensure"}, {"proxy_session", spec}};
    const std::string id = send(ensure)["job_id"];
    // The job of a session stops once the peer is recorded.
    const auto recorded_after = [&](std::size_t from, const std::string& message) {
        bool recorded = false;
        kestovarn::test::eventually(
            [&] {
                const auto seen = events_since(id, from);
                recorded = std::find(seen.begin(), seen.end(), message) != seen.end();
                return recorded || std::find(seen.begin(), seen.end(), "remote peer ensure failed") != seen.end();
            },
            120s);
        return recorded;
    };
    ASSERT_TRUE(recorded_after(0, "persistent remote peer installed and recorded")) << daemon_log();

    const auto rotation =
        send({{"cmd", "peer_rotate_token"}, {"bootstrap", bootstrap(target(), false, user_key.private_key)}});
    ASSERT_EQ(rotation["ok"], true) << rotation.dump(2) << daemon_log();
    const auto rotated = *kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml")).daemon.token;

    const auto before = events(id).size();
    send(ensure);
    ASSERT_TRUE(recorded_after(before, "persistent remote peer descriptor adopted")) << daemon_log();
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at(target()).token, rotated);
    EXPECT_EQ(local.profiles.at(target()).remote_token, rotated);
    EXPECT_NE(local.daemon.token, rotated);
    const auto status = kestovarn::test::run({KVN_BINARY, "node", "control", "--endpoint",
                                              "tcp://127.0.0.1:" + std::to_string(control_port), "--token",
                                              *local.peers.at(target()).token, "status"},
                                             60s, {}, {{"KESTOVARN_HOME", (tmp / "client").string()}});
    EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    const auto doc = json::parse(status.out, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.value("kind", "") == "node") << status.out;
}

// Two ensures of one alias at once: the second waits for the first and adopts its node,
// so the recorded token is the one the node holds.
TEST_F(RemotePeer, ConcurrentEnsuresOfOneAliasLeaveMatchingTokens) {
    const auto b = bootstrap(std::string("twin"), false, user_key.private_key);
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    const std::string id = "remote-peer:twin";
    // Both ensures end, ready or failed.
    kestovarn::test::eventually(
        [&] {
            const auto all = events(id);
            return std::count(all.begin(), all.end(), "remote peer ready") +
                       std::count(all.begin(), all.end(), "remote peer ensure failed") >=
                   2;
        },
        120s);
    const auto all = events(id);
    EXPECT_EQ(std::count(all.begin(), all.end(), "remote peer ready"), 2) << daemon_log();
    EXPECT_EQ(std::count(all.begin(), all.end(), "persistent remote peer descriptor adopted"), 1);
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    const auto remote = kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at("twin").token, remote.daemon.token);
    EXPECT_EQ(local.profiles.at("twin").remote_token, remote.daemon.token);
    EXPECT_EQ(user_processes("node daemon").size(), 1u);
}


// The SSH host is gone: the job fails saying why, with the class and repair of an
// installation failure; once the host is back a retry heals the same records.
TEST_F(RemotePeer, AnUnreachableHostFailsTheJobAndARetryHealsIt) {
    const auto b = bootstrap(std::string("flaky"), false, user_key.private_key);
    sshd->stop();
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    auto job = wait_for_job("remote-peer:flaky");
    EXPECT_EQ(job["state"], "failed") << job.dump(2);
    EXPECT_EQ(job["blocker"], "remote_peer_install_failed");
    EXPECT_FALSE(job["last_error"].get<std::string>().empty());
    EXPECT_TRUE(job["repair_action"].is_object());
    auto status = send({{"cmd", "remote_peer_status"}, {"alias", "flaky"}});
    EXPECT_EQ(status["peer"]["state"], "failed");

    sshd->restart();
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    job = wait_for_job("remote-peer:flaky");
    EXPECT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    EXPECT_FALSE(job.contains("blocker") && !job["blocker"].is_null()) << job.dump(2);
    status = send({{"cmd", "remote_peer_status"}, {"alias", "flaky"}});
    EXPECT_EQ(status["peer"]["state"], "healthy");
    EXPECT_TRUE(status["peer"]["last_error"].is_null()) << status.dump(2);
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    const auto remote = kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at("flaky").token, remote.daemon.token);
}


// A node that stops answering (SIGSTOP) does not hang the job: its descriptor request
// times out and the ensure installs a node that answers, recorded with its token.
TEST_F(RemotePeer, AStoppedNodeIsReplacedByTheEnsure) {
    const auto b = bootstrap(std::string("sleepy"), false, user_key.private_key);
    const std::string id = "remote-peer:sleepy";
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    ASSERT_EQ(wait_for_job(id)["state"], "healthy") << daemon_log();
    const auto stopped = user_processes("node daemon");
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_TRUE(kestovarn::test::stop_and_wait(stopped[0]));
    const auto before = events(id).size();
    const auto started = std::chrono::steady_clock::now();
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    const auto job = wait_for_job(id);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);
    EXPECT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const auto seen = events_since(id, before);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "remote descriptor unavailable; bootstrapping persistent peer"),
              seen.end());
    ::kill(stopped[0], SIGCONT);
    const auto running = user_processes("node daemon");
    EXPECT_EQ(running.size(), 1u);
    EXPECT_NE(running, stopped);
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    const auto remote = kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at("sleepy").token, remote.daemon.token);
}


// The node on the recorded ports runs as the login user but is not the node the user's own
// config.toml names (another installation of that user took them): it is not adopted; the
// ensure installs the node the configuration names, and the record names that node.
TEST_F(RemotePeer, ANodeTheUsersConfigDoesNotNameIsNeverAdopted) {
    const auto b = bootstrap(std::string("named"), false, user_key.private_key);
    const std::string id = "remote-peer:named";
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    ASSERT_EQ(wait_for_job(id)["state"], "healthy") << daemon_log();
    const auto config_path = home / ".kestovarn" / "config.toml";
    const auto installed = kestovarn::config::decode_config_toml(read_file(config_path));
    ASSERT_TRUE(installed.identity.node_id);
    auto text = read_file(config_path);
    const auto line = "node_id = \"" + *installed.identity.node_id + "\"";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, line.size(), "node_id = \"kvn-named-by-the-config\"");
    write_file(config_path, text);

    const auto before = events(id).size();
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    EXPECT_EQ(wait_for_job(id)["state"], "healthy") << daemon_log();
    const auto seen = events_since(id, before);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "persistent remote peer descriptor adopted"), seen.end())
        << daemon_log();
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at("named").node_id, std::optional<std::string>("kvn-named-by-the-config"));
    EXPECT_EQ(user_processes("node daemon").size(), 1u);
}

// The SSH connection dies while the program is being copied: the job fails with the
// installation's class, and the next ensure installs over what was left.
TEST_F(RemotePeer, AConnectionKilledMidInstallFailsTheJobAndTheNextEnsureHeals) {
    const auto b = bootstrap(std::string("cut"), false, user_key.private_key);
    const std::string id = "remote-peer:cut";
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    // Killed while the program is being copied (past authentication).
    ASSERT_TRUE(wait_for_log("uploading remote helper")) << daemon_log();
    sshd->kill_sessions();
    auto job = wait_for_job(id);
    EXPECT_EQ(job["state"], "failed") << job.dump(2) << daemon_log();
    EXPECT_EQ(job["blocker"], "remote_peer_install_failed");
    EXPECT_EQ(events(id).back(), "remote peer ensure failed");

    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
    job = wait_for_job(id);
    EXPECT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    const auto remote = kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at("cut").token, remote.daemon.token);
    EXPECT_EQ(user_processes("node daemon").size(), 1u);
}

// Another user of the same host, logging in with the same key; it and its processes go
// at the end, pass or fail.
struct OtherUser {
    kestovarn::test::TemporaryUser account{"peero", {.shell = "/bin/sh", .make_home = true, .unlocked = true}};
    const std::string& name = account.name();
    const uid_t uid = account.uid();

    // Kills them until none is left (bounded).
    void stop_processes() const {
        if (uid == 0) return;
        kestovarn::test::eventually(
            [&] {
                std::istringstream in(kestovarn::test::run({"pgrep", "-u", std::to_string(uid)}, 10s).out);
                bool any = false;
                for (int pid; in >> pid;) {
                    ::kill(pid, SIGKILL);
                    any = true;
                }
                return !any;
            },
            1s);
    }
};

// Every node this daemon installs holds the token it was given, so a token check alone
// cannot tell whose node answers: the other user's node, stopped, then this user's on the
// same ports. The other user's next ensure never records this user's node as its own: it
// installs its node on ports of its own.
TEST_F(RemotePeer, AnotherUsersNodeOnTheRecordedPortsIsNeverAdopted) {
    const OtherUser other;
    ASSERT_NE(other.uid, 0u);
    auto theirs = bootstrap(std::string("theirs"), false, user_key.private_key);
    theirs["target"] = other.name + "@127.0.0.1";
    theirs["remote_token"] = "one-token-for-both";
    auto mine = bootstrap(std::string("mine"), false, user_key.private_key);
    mine["remote_token"] = "one-token-for-both";

    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", theirs}});
    ASSERT_EQ(wait_for_job("remote-peer:theirs")["state"], "healthy") << daemon_log();
    other.stop_processes();
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", mine}});
    ASSERT_EQ(wait_for_job("remote-peer:mine")["state"], "healthy") << daemon_log();

    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", theirs}});
    const auto job = wait_for_job("remote-peer:theirs");
    EXPECT_EQ(job["state"], "healthy") << job.dump(2) << daemon_log();
    const auto local = kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    EXPECT_EQ(local.peers.at("theirs").os_user, other.name);
    EXPECT_EQ(local.peers.at("mine").os_user, user);
    EXPECT_NE(local.peers.at("theirs").node_id, local.peers.at("mine").node_id);
    EXPECT_NE(local.peers.at("theirs").transport, local.peers.at("mine").transport);
}

}  // namespace
