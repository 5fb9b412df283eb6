// Two real daemons for the remote peer tests: this node's `node daemon` (its own
// KESTOVARN_HOME, a Unix control socket, a loopback transport, no SSH agent) and the remote
// nodes its jobs install into a fresh local user behind a loopback sshd. Requests go
// through `node control send`; jobs are polled with `job_status`, bounded.
#pragma once

#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/remote_user.hpp"

namespace kvn_test {

using nlohmann::json;

class RemotePeer : public RemoteUserTest {
protected:
    std::uint16_t tcp_port = static_cast<std::uint16_t>(kestovarn::test::free_port());
    std::uint16_t control_port = static_cast<std::uint16_t>(kestovarn::test::free_port());
    int local_transport = kestovarn::test::free_port();
    fs::path socket = tmp / "control.sock";
    std::unique_ptr<kestovarn::test::Process> daemon;

    // config.toml as this node has it before its daemon starts; none: no file.
    virtual std::optional<kestovarn::config::ConfigFile> initial_config() const { return std::nullopt; }

    void SetUp() override {
        RemoteUserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (const auto config = initial_config()) {
            fs::create_directories(local_home / ".kestovarn");
            write_file(local_home / ".kestovarn" / "config.toml", kestovarn::config::encode_config_toml(*config));
        }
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
        if (HasFailure()) {
            std::cerr << "daemon log:\n" << daemon_log();
            // The remote node's own logs say why it did not come up.
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(home / ".kestovarn" / "log", ec))
                if (e.is_regular_file()) std::cerr << "remote log " << e.path() << ":\n" << read_file(e.path());
        }
        daemon.reset();
        RemoteUserTest::TearDown();
    }

    std::string endpoint() const { return "unix://" + socket.string(); }
    std::string daemon_log() const { return read_file(tmp / "daemon.log"); }
    bool wait_for_log(const std::string& text) {
        return kestovarn::test::eventually([&] { return daemon_log().find(text) != std::string::npos; }, 10s);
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
                {"remote_control", "127.0.0.1:" + std::to_string(control_port)}};
    }

    json send(json request) {
        request["api_version"] = 1;
        auto r = kestovarn::test::run({KVN_BINARY, "node", "control", "--endpoint", endpoint(), "send", request.dump()},
                                      60s, {}, {{"KESTOVARN_HOME", (local_home / ".kestovarn").string()}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err << daemon_log();
        return json::parse(r.out, nullptr, false);
    }

    // The job once it is healthy or failed (bounded: a silent host's job spends three 60 s
    // command limits before it fails).
    json wait_for_job(const std::string& id) {
        json job;
        const bool ended = kestovarn::test::eventually(
            [&] {
                job = send({{"cmd", "job_status"}, {"id", id}})["job"];
                return job.is_object() && (job["state"] == "healthy" || job["state"] == "failed");
            },
            240s);
        if (!ended) ADD_FAILURE() << "job " << id << " did not end: " << job.dump() << daemon_log();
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

// A proxy session's peer: its target from the session's spec (the SSH settings of the
// spec), the endpoints and program of the target's profile, so that parallel tests never
// share the default control port and the upload is the program without debug sections.
class SessionPeer : public RemotePeer {
protected:
    std::optional<kestovarn::config::ConfigFile> initial_config() const override {
        kestovarn::config::ConfigFile config;
        auto& profile = config.profiles[target()];
        profile.remote_tcp = kestovarn::config::SocketAddr::parse("127.0.0.1:" + std::to_string(tcp_port));
        profile.remote_control = kestovarn::config::SocketAddr::parse("127.0.0.1:" + std::to_string(control_port));
        profile.remote_bin = uploaded_program();
        return config;
    }

    // A proxy session of this host for workspace `workspace` on remote port `port`.
    nlohmann::json session_spec(const std::string& workspace, int port) const {
        return {{"target", target()},
                {"workspace_id", workspace},
                {"ssh",
                 {{"port", sshd->port()},
                  {"identity", {user_key.private_key.string()}},
                  {"known_hosts", known_hosts.string()}}},
                {"local_proxy", "socks5h://127.0.0.1:1080"},
                {"remote_bind", "127.0.0.1"},
                {"remote_port_policy", {{"preferred", port}, {"auto_pick", false}}},
                {"connect_mode", "auto"},
                {"apply_policy", nlohmann::json::object()}};
    }
};

}  // namespace kvn_test
