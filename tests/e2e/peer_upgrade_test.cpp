// Upgrading with a node on a remote host: a node of this build is adopted, a node whose
// descriptor lacks the token-in-channel feature (the earlier link handshake, stood in for
// by a wrapper that drops the feature from the real program's descriptor) is updated, and
// every reinstall keeps the TLS and QUIC listeners the node served, or is refused before
// it touches the host. Two real daemons, a loopback sshd and a fresh remote user.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "config/document.hpp"
#include "peers/peer_fixture.hpp"
#include "support/pki.hpp"

namespace {

using namespace kvn_test;
using kestovarn::config::SocketAddr;

class PeerUpgrade : public RemotePeer {};
KVN_SUITE_LABELS(PeerUpgrade);

constexpr const char* alias = "devbox";
constexpr const char* job_id = "remote-peer:devbox";
constexpr const char* stale_event = "remote descriptor is stale; bootstrapping persistent peer";
constexpr const char* adopted_event = "persistent remote peer descriptor adopted";

// The real program behind the wrapper, whose descriptor answers lose the feature.
constexpr const char* wrapper_script = R"(#!/bin/sh
real="$0.real"
case " $* " in
  *" node control "*" descriptor ") ;;
  *) exec "$real" "$@" ;;
esac
out=$("$real" "$@") || { status=$?; printf '%s\n' "$out"; exit "$status"; }
printf '%s' "$out" | python3 -c '
import json, sys
d = json.load(sys.stdin)
d["features"] = [f for f in d.get("features", []) if f != "channel-token-v1"]
d.get("feature_bits", {}).pop("channel-token-v1", None)
print(json.dumps(d))'
)";

TEST_F(PeerUpgrade, TheEarlierNodeIsUpdatedAndEveryReinstallKeepsItsListeners) {
    send({{"cmd", "remote_peer_ensure"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
    ASSERT_EQ(wait_for_job(job_id)["state"], "healthy") << daemon_log();
    const auto local_config = [&] {
        return kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    };
    const auto first = local_config();
    ASSERT_TRUE(first.profiles.at(alias).remote_path);
    const std::string program = *first.profiles.at(alias).remote_path;
    const std::string token = first.peers.at(alias).token.value();
    const auto transport = first.peers.at(alias).transport.value();

    // The node's certificate in the remote user's home, named from there.
    kestovarn::test::Pki pki((tmp / "pki").string());
    fs::create_directories(tmp / "pki");
    pki.ca("ca", "/CN=kvn test ca");
    pki.leaf("srv", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    fs::create_directories(home / "pki");
    fs::copy_file(pki.at("srv.pem"), home / "pki" / "srv.pem");
    fs::copy_file(pki.at("srv.key"), home / "pki" / "srv.key");
    kestovarn::test::run({"chown", "-R", user + ":", (home / "pki").string()}, 30s);

    // Served as the install was told, a path under "~/" meaning the remote user's home.
    const int tls_port = kestovarn::test::free_port(), quic_port = kestovarn::test::free_port();
    const auto tls = *SocketAddr::parse("127.0.0.1:" + std::to_string(tls_port));
    const auto quic = *SocketAddr::parse("127.0.0.1:" + std::to_string(quic_port));
    auto installed = kvn("install-remote",
                         {"--remote-bin", uploaded_program(), "--remote-path", program, "--remote-tcp",
                          transport.to_string(), "--remote-control", "127.0.0.1:" + std::to_string(control_port),
                          "--remote-token", token, "--remote-tls-transport", tls.to_string(), "--remote-quic-transport",
                          quic.to_string(), "--remote-tls-cert", "~/pki/srv.pem", "--remote-tls-key", "~/pki/srv.key",
                          "--persist", "auto"});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

    // What a reinstall must keep: the node serves both listeners, and this side's
    // profile and peer record name them.
    const auto expect_listeners = [&](const std::string& stage) {
        const auto c = local_config();
        const auto& profile = c.profiles.at(alias);
        const auto& peer = c.peers.at(alias);
        EXPECT_EQ(profile.remote_tls, tls) << stage;
        EXPECT_EQ(profile.remote_quic, quic) << stage;
        EXPECT_EQ(peer.tls_transport, tls) << stage;
        EXPECT_EQ(peer.quic_transport, quic) << stage;
        EXPECT_TRUE(peer.tls_server_cert_fingerprint && peer.tls_server_cert_fingerprint->starts_with("sha256:"))
            << stage;
        EXPECT_EQ(peer.transport_protocols, (std::vector<std::string>{"quic", "tls-tcp", "plain-tcp"})) << stage;
        EXPECT_TRUE(kestovarn::test::wait_for_port(tls_port)) << stage;
        const auto check = send({{"cmd", "peer_check_version"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
        EXPECT_EQ(check["status"], "compatible") << stage << check.dump();
        EXPECT_EQ(check["next_action"], "none") << stage;
    };
    const auto update = [&](bool force) {
        const auto before = events(job_id).size();
        send({{"cmd", "peer_update"}, {"bootstrap", bootstrap(alias, force, user_key.private_key)}});
        const auto job = wait_for_job(job_id);
        return std::pair{job, events_since(job_id, before)};
    };
    const auto contains = [](const std::vector<std::string>& list, const char* item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };

    struct Row {
        const char* node;
        bool earlier;        // the node's descriptor lacks the feature
        bool force;
        const char* decided;  // the event that says what the update did
        bool replaced;        // a new node process from this build's program
    } rows[] = {
        {"this build's node", false, false, adopted_event, false},
        {"the earlier node", true, false, stale_event, true},
        {"this build's node, forced", false, true, stale_event, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.node);
        if (row.earlier) {
            fs::rename(program, program + ".real");
            write_file(program, wrapper_script);
            ::chmod(program.c_str(), 0700);
            kestovarn::test::run({"chown", user + ":", program}, 30s);
            const auto check =
                send({{"cmd", "peer_check_version"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
            EXPECT_EQ(check["compatible"], false) << check.dump();
            EXPECT_EQ(check["status"], "incompatible");
            EXPECT_EQ(check["next_action"], "peer-bootstrap --force");
        }
        const auto pids = user_processes("node daemon");
        const auto [job, decided] = update(row.force);
        EXPECT_EQ(job["state"], "healthy") << job.dump() << daemon_log();
        EXPECT_TRUE(contains(decided, row.decided)) << ::testing::PrintToString(decided);
        EXPECT_EQ(user_processes("node daemon") != pids, row.replaced);
        EXPECT_TRUE(read_file(program) == read_file(uploaded_program())) << "the program on the host is not this build's";
        const auto status = send({{"cmd", "remote_peer_status"}, {"bootstrap", bootstrap(alias, false, user_key.private_key)}});
        EXPECT_EQ(status["peer"]["update_required"], false) << status.dump();
        expect_listeners(row.node);
    }

    // A definition that no longer names the certificate: the reinstall is refused before it
    // writes anything, with the options that give it.
    fs::path definition = home / ".config" / "systemd" / "user" / "kestovarn-helper.service";
    if (!fs::exists(definition))
        definition = home / ".kestovarn" / "run" / ("helper-" + std::to_string(transport.port) + ".supervisor.sh");
    ASSERT_TRUE(fs::exists(definition));
    const auto edited = std::regex_replace(read_file(definition), std::regex(" --tls-(cert|key) '[^']*'"), "");
    ASSERT_NE(edited, read_file(definition));
    write_file(definition, edited);
    const auto pids = user_processes("node daemon");
    const auto [job, decided] = update(true);
    EXPECT_EQ(job["state"], "failed") << job.dump();
    const auto error = job["last_error"].get<std::string>();
    for (const char* option : {"--remote-tls-cert", "--remote-tls-key", "--remote-tls-transport",
                               "--remote-quic-transport", "--remote-tls-client-ca"})
        EXPECT_NE(error.find(option), std::string::npos) << option << ": " << error;
    EXPECT_EQ(read_file(definition), edited);
    EXPECT_EQ(user_processes("node daemon"), pids);
    const auto c = local_config();
    EXPECT_EQ(c.profiles.at(alias).remote_tls, tls);
    EXPECT_EQ(c.peers.at(alias).quic_transport, quic);
}

}  // namespace
