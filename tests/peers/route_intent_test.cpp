// Route intents through a real daemon, curl as the client: an ssh-native route (no peer
// ensured), a plain-tcp route to the node the intent installs, and a route the remote node
// owns whose egress is this daemon's transport.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/document.hpp"
#include "peers/peer_fixture.hpp"
#include "records/route_args.hpp"

namespace {

using namespace kvn_test;
using kestovarn::config::SocketAddr;
using kestovarn::config::TransportMode;
using kestovarn::records::RouteArgs;
using kestovarn::records::RouteDirection;

class RouteIntent : public RemotePeer {
protected:
    kestovarn::test::Origin origin;

    static std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

    RouteArgs route(RouteDirection direction, TransportMode transport, int listen) const {
        RouteArgs r;
        r.target = target();
        r.direction = direction;
        r.listen_port = static_cast<std::uint16_t>(listen);
        r.bind = *kestovarn::records::IpAddr::parse("127.0.0.1");
        r.port = sshd->port();
        r.identity = {user_key.private_key};
        r.known_hosts = known_hosts;
        r.remote_bin = uploaded_program();
        r.remote_transport = transport;
        r.allow_plain_tcp = transport == TransportMode::DirectTcp;
        r.remote_tcp = SocketAddr::parse(addr(tcp_port));
        r.remote_control = SocketAddr::parse(addr(control_port));
        return r;
    }
    json intent(const RouteArgs& r) {
        return send({{"cmd", "route_intent"}, {"route", kestovarn::records::route_args_value(r)}});
    }
    bool curl_ok(int socks_port) {
        auto r = kestovarn::test::run({"curl", "-sS", "--max-time", "5", "-x", "socks5h://" + addr(socks_port),
                                       "http://" + addr(origin.port()) + "/"},
                                      40s);
        return r.exit_code == 0 && r.out == "hello\n";
    }
    bool eventually_curl(int port) {
        for (int i = 0; i < 20; ++i) {
            if (curl_ok(port)) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }
    kestovarn::config::ConfigFile local_config() const {
        return kestovarn::config::decode_config_toml(read_file(local_home / ".kestovarn" / "config.toml"));
    }
};
KVN_SUITE_LABELS(RouteIntent);

TEST_F(RouteIntent, SshNativeNeedsNoPeer) {
    const int listen = kestovarn::test::free_port();
    auto reply = intent(route(RouteDirection::LocalUsesRemote, TransportMode::SshNative, listen));
    const std::string id = "local-via-remote:" + target() + ":" + std::to_string(listen);
    EXPECT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_EQ(reply["route_id"], id);
    EXPECT_EQ(reply["job_id"], "route:" + id);
    EXPECT_EQ(reply["cleanup_command"], "kestovarn down --route-id " + id);
    EXPECT_EQ(reply["selected_transport"], "ssh-native");
    EXPECT_EQ(reply["owner"], "local");
    EXPECT_EQ(reply["readiness"]["next_action"], "poll_routes");
    EXPECT_EQ(reply["api_version"], 1);
    EXPECT_TRUE(reply["plan"].is_object());
    EXPECT_TRUE(eventually_curl(listen)) << daemon_log();
    EXPECT_TRUE(local_config().peers.empty());
    EXPECT_TRUE(user_processes("node daemon").empty());
}

TEST_F(RouteIntent, PlainTcpInstallsThePeerThenCarriesTraffic) {
    const int listen = kestovarn::test::free_port();
    auto r = route(RouteDirection::LocalUsesRemote, TransportMode::DirectTcp, listen);
    r.id = "lan";
    auto reply = intent(r);
    EXPECT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    EXPECT_EQ(reply["route_id"], "lan");
    EXPECT_EQ(reply["selected_transport"], "plain-tcp");
    EXPECT_TRUE(eventually_curl(listen)) << daemon_log();
    const auto config = local_config();
    ASSERT_EQ(config.peers.count(target()), 1u);
    EXPECT_TRUE(config.peers.at(target()).remote_path.has_value());
    EXPECT_EQ(user_processes("node daemon").size(), 1u);

    // A second intent finds the record usable: nothing installed again, nothing rewritten.
    const auto seen = config.peers.at(target()).last_seen_unix;
    r.id = "lan2";
    const int second = kestovarn::test::free_port();
    r.listen_port = static_cast<std::uint16_t>(second);
    reply = intent(r);
    EXPECT_EQ(reply["ok"], true) << reply.dump(2);
    EXPECT_TRUE(eventually_curl(second));
    EXPECT_EQ(local_config().peers.at(target()).last_seen_unix, seen);

    // Without route arguments nothing starts.
    reply = send({{"cmd", "route_intent"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "route_intent requires route args");
}

// A node installed under an alias, then a route by the target text: the adoption takes the
// token recorded for that node, and with none recorded the intent fails and records nothing.
TEST_F(RouteIntent, AnotherTargetTextForAnInstalledNodeTakesItsRecordedToken) {
    auto b = bootstrap(std::string("dev"), false, user_key.private_key);
    auto reply = send({{"cmd", "peer_bootstrap"}, {"bootstrap", b}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    const auto token = *kestovarn::config::decode_config_toml(read_file(home / ".kestovarn" / "config.toml")).daemon.token;

    send({{"cmd", "peer_forget"}, {"alias", "dev"}});
    auto r = route(RouteDirection::LocalUsesRemote, TransportMode::DirectTcp, kestovarn::test::free_port());
    r.id = "unknown";
    r.volatile_ = true;
    reply = intent(r);
    EXPECT_EQ(reply["ok"], false) << reply.dump(2);
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find("no token is recorded for node"), std::string::npos) << error;
    EXPECT_NE(error.find("peer-bootstrap " + target() + " --force"), std::string::npos) << error;
    EXPECT_EQ(local_config().peers.count(target()), 0u);

    // The alias's profile still holds the token: a refresh records the node again.
    reply = send({{"cmd", "peer_refresh"}, {"bootstrap", b}});
    ASSERT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    const int listen = kestovarn::test::free_port();
    r.id = "by-target";
    r.listen_port = static_cast<std::uint16_t>(listen);
    reply = intent(r);
    EXPECT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    EXPECT_TRUE(eventually_curl(listen)) << daemon_log();
    const auto config = local_config();
    ASSERT_EQ(config.peers.count(target()), 1u);
    EXPECT_EQ(config.peers.at(target()).token, token);
    EXPECT_EQ(user_processes("node daemon").size(), 1u);
}

TEST_F(RouteIntent, DirectRemoteUsesLocalIsOwnedByTheRemoteNode) {
    const int listen = kestovarn::test::free_port();
    auto r = route(RouteDirection::RemoteUsesLocal, TransportMode::DirectTcp, listen);
    r.connect_mode = kestovarn::records::ConnectMode::Direct;
    r.local_peer = SocketAddr::parse(addr(local_transport));
    auto reply = intent(r);
    EXPECT_EQ(reply["ok"], true) << reply.dump(2) << daemon_log();
    EXPECT_EQ(reply["owner"], "remote");
    EXPECT_EQ(reply["mode"], "direct");
    EXPECT_EQ(reply["connect_mode"], "direct");
    const std::string id = reply["route_id"];
    EXPECT_EQ(reply["cleanup_command"], "kestovarn down --target " + target() + " --route-id " + id);
    EXPECT_EQ(reply["message"], "remote route intent accepted");
    EXPECT_EQ(reply.dump().find(*local_config().daemon.token), std::string::npos);
    // The remote node listens; its egress is this daemon's transport.
    EXPECT_TRUE(eventually_curl(listen)) << daemon_log();
    EXPECT_EQ(user_processes("node daemon").size(), 1u);
}

// A remote node that refuses the route: the intent fails with the node's reason.
TEST_F(RouteIntent, ARemoteRefusalFailsTheIntent) {
    const fs::path program = staging / "refusing-node";
    // A node of the login user that accepts the token given (the check reaches it through
    // the program, nothing listening at the control address) and refuses every route.
    write_file(program, "#!/bin/sh\ncase \"$*\" in\n"
                        "  *descriptor*) echo '{\"ok\":true,\"version\":\"0.1.2\",\"node_id\":\"refusing\",\"os_user\":\"" +
                            user + "\"}' ;;\n"
                        "  *\\ send) cat >/dev/null; echo '{\"ok\":true}' ;;\n"
                        "  *) echo '{\"ok\":false,\"code\":\"request_failed\",\"error\":\"listener busy\"}' ;;\n"
                        "esac\n");
    ::chmod(program.c_str(), 0755);
    auto r = route(RouteDirection::RemoteUsesLocal, TransportMode::DirectTcp, kestovarn::test::free_port());
    r.connect_mode = kestovarn::records::ConnectMode::Direct;
    r.local_peer = SocketAddr::parse(addr(local_transport));
    r.remote_path = program.string();
    r.remote_token = "given-token";
    auto reply = intent(r);
    EXPECT_EQ(reply["ok"], false) << reply.dump(2);
    EXPECT_EQ(reply["error"], "remote route start failed: listener busy") << reply.dump(2) << daemon_log();
}

}  // namespace
