// What is read from a remote node's descriptor reply, and the peer record and profile an
// adoption writes.
#include <gtest/gtest.h>

#include "deploy/descriptor.hpp"
#include "deploy/install.hpp"
#include "protocol/transport_protocol.hpp"

namespace {

using namespace kestovarn;
using namespace kestovarn::deploy;
using config::SocketAddr;
using nlohmann::json;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

TEST(DescriptorOutput, AddressesAreOnlyEverSet) {
    struct Case {
        json reply;
        const char* control;
        const char* tcp;
    };
    const Case cases[] = {
        {{{"ok", true}, {"endpoints", {{"control", "tcp://127.0.0.1:19500"}, {"transport", "127.0.0.1:19600"}}}},
         "127.0.0.1:19500", "127.0.0.1:19600"},
        {{{"ok", true}, {"control_endpoint", "tcp://127.0.0.1:19500"}, {"endpoints", json::object()}},
         "127.0.0.1:19500", "127.0.0.1:19080"},
        // Not a descriptor (ok false): only the pointers count, not control_endpoint.
        {{{"ok", false}, {"control_endpoint", "tcp://127.0.0.1:19500"}, {"endpoints", {{"transport", "[::1]:7"}}}},
         "127.0.0.1:19081", "[::1]:7"},
        {{{"ok", true}, {"endpoints", {{"control", "unix:///x"}, {"transport", 5}}}}, "127.0.0.1:19081",
         "127.0.0.1:19080"},
        {json::array(), "127.0.0.1:19081", "127.0.0.1:19080"},
    };
    for (const auto& c : cases) {
        InstallRemoteArgs args;
        parse_remote_descriptor_output(c.reply, args);
        EXPECT_EQ(args.remote_control, addr(c.control)) << c.reply.dump();
        EXPECT_EQ(args.remote_tcp, addr(c.tcp)) << c.reply.dump();
    }
}

TEST(DescriptorOutput, TransportProtocols) {
    EXPECT_EQ(decode_descriptor_reply({{"ok", false}, {"transport_protocols", {"quic", 5, "tls-tcp"}}}),
              (std::vector<std::string>{"quic", "tls-tcp"}));
    EXPECT_EQ(decode_descriptor_reply(
                  {{"ok", true}, {"endpoints", {{"transport", "127.0.0.1:1"}, {"quic_transport", "tcp://127.0.0.1:2"}}}}),
              (std::vector<std::string>{"quic", "plain-tcp"}));
    EXPECT_FALSE(decode_descriptor_reply({{"ok", true}}));
    EXPECT_FALSE(decode_descriptor_reply("text"));
}

InstalledRemoteNode installed() {
    InstalledRemoteNode n;
    n.target = "user@box";
    n.node_id = "kvn-remote";
    n.node_name = "remote";
    n.remote_path = "/home/u/.local/bin/kestovarn";
    n.manager_name = "nohup_supervisor";
    n.transport = addr("127.0.0.1:19080");
    n.control = addr("127.0.0.1:19081");
    n.tls_transport = addr("127.0.0.1:19443");
    return n;
}

TEST(Adoption, AfterInstallWithoutReplyEveryValueHasItsFallback) {
    config::ConfigFile c;
    adopt_into(c, "box", installed());
    const auto& p = c.peers.at("box");
    EXPECT_EQ(p.node_id, "kvn-remote");
    EXPECT_EQ(p.version, "0.1.2");
    EXPECT_EQ(p.control_api_version, 1);
    EXPECT_EQ(p.peer_protocol_version, 1);
    EXPECT_EQ(p.features, protocol::local_data_plane_features());
    EXPECT_EQ(p.trust, "ssh-bootstrap");
    EXPECT_EQ(p.control_endpoint, "tcp://127.0.0.1:19081");
    EXPECT_EQ(p.transport_protocols, (std::vector<std::string>{"tls-tcp", "plain-tcp"}));
    EXPECT_FALSE(p.token);
    EXPECT_FALSE(p.token_metadata);
    EXPECT_TRUE(p.last_seen_unix);
    const auto& profile = c.profiles.at("box");
    EXPECT_EQ(profile.target, "user@box");
    EXPECT_EQ(profile.remote_transport, "auto");
    EXPECT_EQ(profile.remote_tls, addr("127.0.0.1:19443"));
    EXPECT_FALSE(profile.remote_token);
}

TEST(Adoption, ReplyValuesWinAndAFetchHasNoFallbacks) {
    const json reply = {{"ok", true},
                        {"node_id", "kvn-reply"},
                        {"version", "0.1.3"},
                        {"control_api_version", 70000},
                        {"peer_protocol_version", 2},
                        {"features", {"frames-v1", 3}},
                        {"os", "linux"},
                        {"data_dir", "/home/u/.kestovarn"},
                        {"endpoints", {{"control", "tcp://127.0.0.1:19500"}, {"transport", "127.0.0.1:19080"}}},
                        {"auth",
                         {{"token_metadata", {{"created_at_unix", 5u}, {"scope", "daemon-control-transport"},
                                              {"generation", 3u}}},
                          {"tls_server_cert_fingerprint", "ab:cd"}}}};
    RemoteDescriptorFetch f{"user@box", "/k", std::nullopt, addr("127.0.0.1:19500"), addr("127.0.0.1:19080"),
                            std::nullopt, std::nullopt, reply};
    config::ConfigFile c;
    c.profiles["box"].target = "kept";
    c.profiles["box"].remote_tls = addr("127.0.0.1:1");
    c.profiles["box"].remote_token = "old";
    adopt_into(c, "box", f);
    const auto& p = c.peers.at("box");
    EXPECT_EQ(p.node_id, "kvn-reply");
    EXPECT_FALSE(p.node_name);
    EXPECT_EQ(p.version, "0.1.3");
    EXPECT_FALSE(p.control_api_version);
    EXPECT_EQ(p.peer_protocol_version, 2);
    EXPECT_EQ(p.features, (std::vector<std::string>{"frames-v1"}));
    EXPECT_EQ(p.data_dir, config::Path("/home/u/.kestovarn"));
    EXPECT_EQ(p.trust, "ssh-refresh");
    EXPECT_EQ(p.control_endpoint, "tcp://127.0.0.1:19500");
    ASSERT_TRUE(p.token_metadata);
    EXPECT_EQ(p.token_metadata->generation, 3u);
    EXPECT_EQ(p.tls_server_cert_fingerprint, "ab:cd");
    EXPECT_EQ(p.transport_protocols, (std::vector<std::string>{"plain-tcp"}));
    const auto& profile = c.profiles.at("box");
    EXPECT_EQ(profile.target, "kept");
    EXPECT_FALSE(profile.remote_tls);
    EXPECT_EQ(profile.remote_token, "old");

    auto with_token = installed();
    with_token.token = "tok";
    with_token.descriptor = json{{"ok", true}, {"control_api_version", 70000}};
    adopt_into(c, "box", with_token);
    const auto& q = c.peers.at("box");
    EXPECT_EQ(q.control_api_version, 1);
    EXPECT_EQ(q.token, "tok");
    ASSERT_TRUE(q.token_metadata);
    EXPECT_EQ(q.token_metadata->scope, "peer-control-transport");
    EXPECT_EQ(q.token_metadata->generation, 1u);
    EXPECT_EQ(c.profiles.at("box").remote_token, "tok");
    EXPECT_FALSE(q.tls_server_cert_fingerprint);
}

}  // namespace
