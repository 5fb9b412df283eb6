// The peer commands against real nodes: a node bootstrapped over the loopback sshd for
// ensure, list, checks, refresh, rotation and forget; and a stand-in program at the remote
// path that prints odd descriptors for the version check, views, diff and reconcile, which
// must be exact and write nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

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

// Every command line of the host, sampled while it runs.
class CommandLines {
public:
    CommandLines() : thread_([this] { run(); }) {}
    ~CommandLines() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool any_contains(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::size_t samples() const { return samples_; }

private:
    void run() {
        for (int i = 0; i < 20000 && !done_; ++i) {
            const auto ps = kestovarn::test::run({"ps", "-eo", "args"}, 10s);
            std::istringstream in(ps.out);
            std::lock_guard lock(mutex_);
            for (std::string line; std::getline(in, line);) lines_.insert(line);
            ++samples_;
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> samples_{0};
    std::mutex mutex_;
    std::set<std::string> lines_;
    std::thread thread_;
};

// A host whose sshd refuses every forwarded channel.
class NoForwarding : public PeerCommands {
protected:
    std::string sshd_extra() const override { return "Match all\n    AllowTcpForwarding no\n"; }
};
KVN_SUITE_LABELS(NoForwarding);

// The recorded token is confirmed through the remote program: refresh and diff work, an
// ensure adopts the running node (the same pid), and no token shows on a command line.
TEST_F(NoForwarding, TheRecordedTokenIsConfirmedThroughTheRemoteProgram) {
    CommandLines lines;
    const auto b = bootstrap(std::string("rv"), false, user_key.private_key);
    auto reply = peer("peer_bootstrap", b);
    ASSERT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    const auto token = *remote_config().daemon.token;
    const auto pids = user_processes("node daemon");
    ASSERT_EQ(pids.size(), 1u);

    reply = peer("peer_refresh", b);
    EXPECT_EQ(reply["message"], "peer rv refreshed") << reply.dump(2) << daemon_log();
    reply = peer("peer_diff", b);
    EXPECT_EQ(reply["diff"], json::array()) << reply.dump(2);
    for (int round = 0; round < 2; ++round) {
        const std::string id = "remote-peer:rv";
        const auto before = events(id).size();
        send({{"cmd", "remote_peer_ensure"}, {"bootstrap", b}});
        EXPECT_EQ(wait_for_job(id)["state"], "healthy");
        const auto seen = events_since(id, before);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "persistent remote peer descriptor adopted"), seen.end())
            << daemon_log();
    }
    EXPECT_EQ(user_processes("node daemon"), pids);
    EXPECT_EQ(local_config().peers.at("rv").token, token);
    lines.stop();
    EXPECT_GT(lines.samples(), 0u);
    EXPECT_FALSE(lines.any_contains(token));
}

// A login whose start-up file prints: the remote program still confirms the recorded token.
TEST_F(NoForwarding, ALoginThatPrintsStillConfirmsTheRecordedToken) {
    const auto b = bootstrap(std::string("rp"), false, user_key.private_key);
    auto reply = peer("peer_bootstrap", b);
    ASSERT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    kvn_test::write_file(home / ".bashrc", "echo \"Welcome to devbox\"\n");
    kestovarn::test::run({"chown", user + ":", (home / ".bashrc").string()}, 10s);
    kestovarn::test::run({"usermod", "-s", "/bin/bash", user}, 30s);
    reply = peer("peer_refresh", b);
    EXPECT_EQ(reply["message"], "peer rp refreshed") << reply.dump(2) << daemon_log();
}

// A control endpoint that never finishes its answer: the reply and the log say why.
TEST_F(PeerCommands, ATokenCheckThatCannotFinishSaysWhy) {
    constexpr const char* stand_in_endpoint = R"PY(
import socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
while True:
    c, _ = s.accept()
    c.recv(65536)
    try:
        if mode == "flood":
            for _ in range(64):
                c.sendall(b"x" * 65536)
        elif mode == "slow":
            for _ in range(30):
                c.sendall(b" ")
                time.sleep(1)
        else:
            time.sleep(30)
    except OSError:
        pass
    c.close()
)PY";
    const fs::path script = tmp / "endpoint.py";
    write_file(script, stand_in_endpoint);
    struct Case {
        const char* mode;
        const char* cause;
    };
    const Case cases[] = {
        {"silent", "did not answer the token check within 10s"},
        {"slow", "did not answer the token check within 10s"},
        {"flood", "the remote node's answer to the token check is too large"},
    };
    for (const auto& c : cases) {
        const int port = kestovarn::test::free_port();
        kestovarn::test::Process endpoint({"python3", script.string(), c.mode, std::to_string(port)});
        bool listening = false;
        for (int i = 0; i < 200 && !listening; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!listening) std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(listening) << c.mode;
        const json descriptor = {{"ok", true},
                                 {"node_id", "stand-in"},
                                 {"os_user", user},
                                 {"endpoints", {{"control", "tcp://127.0.0.1:" + std::to_string(port)}}}};
        auto b = bootstrap(std::string("standin"), false, user_key.private_key);
        b["remote_path"] = stand_in(descriptor);
        b["remote_token"] = "stand-in-token";
        const auto reply = peer("peer_refresh", b);
        EXPECT_EQ(reply["ok"], false) << c.mode;
        const std::string error = reply.value("error", "");
        EXPECT_NE(error.find("failed to check the recorded token with the remote node at 127.0.0.1:" +
                             std::to_string(port)),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.cause), std::string::npos) << c.mode << ": " << error;
        EXPECT_NE(daemon_log().find(c.cause), std::string::npos) << c.mode << daemon_log();
    }
    EXPECT_FALSE(fs::exists(config_path()) && local_config().peers.count("standin"));
}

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
