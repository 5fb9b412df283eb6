// The pure builders of peers and intents: the local and remote peer views, the
// upstream-proxy rewrite of intent replies, the reverse-link request, the session
// identifiers and remote URL, and the session's installation target.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/session_spec.hpp"
#include "peers/peer_views.hpp"
#include "peers/route_intent.hpp"
#include "peers/session_target.hpp"

namespace kestovarn::peers {
namespace {

using nlohmann::json;

deploy::RemoteDescriptorFetch fetched(json descriptor) {
    deploy::RemoteDescriptorFetch f;
    f.target = "u@h";
    f.remote_path = "/bin/kvn";
    f.remote_control = *config::SocketAddr::parse("[::1]:19081");
    f.remote_tcp = *config::SocketAddr::parse("127.0.0.1:19080");
    f.descriptor = std::move(descriptor);
    return f;
}

TEST(PeerViews, LocalViewWithoutRecordOrProfile) {
    const auto v = local_peer_view("a", nullptr, nullptr);
    EXPECT_EQ(v.begin().key(), "alias");
    EXPECT_EQ(v["peer"]["recorded"], false);
    EXPECT_EQ(v["peer"]["transport_protocols"], json::array());
    EXPECT_EQ(v["peer"]["features"], json::array());
    for (const char* key : {"target", "node_id", "control_endpoint", "transport", "data_dir", "last_seen_unix"})
        EXPECT_TRUE(v["peer"][key].is_null()) << key;
    EXPECT_EQ(v["profile"]["recorded"], false);
    EXPECT_EQ(v["profile"]["remote_token"], false);
    EXPECT_EQ(v["auth"]["token"], false);
    EXPECT_TRUE(v["auth"]["token_generation"].is_null());

    config::PeerRecord r;
    r.transport = config::SocketAddr::parse("127.0.0.1:1");
    r.quic_transport = config::SocketAddr::parse("127.0.0.1:2");
    r.token = "secret";
    const auto with = local_peer_view("a", &r, nullptr);
    EXPECT_EQ(with["peer"]["transport_protocols"], json({"quic", "plain-tcp"}));
    EXPECT_EQ(with["auth"]["token"], true);
    EXPECT_EQ(with.dump().find("secret"), std::string::npos);
}

TEST(PeerViews, RemoteViewOfOddDescriptors) {
    struct Case {
        const char* descriptor;
        json protocols;
        json generation;
        json token;
    };
    const Case cases[] = {
        {"7", {"plain-tcp"}, nullptr, false},
        {R"({"transport_protocols":[]})", {"plain-tcp"}, nullptr, false},
        {R"({"transport_protocols":[1,null]})", {"plain-tcp"}, nullptr, false},
        {R"({"transport_protocols":["tls-tcp",7,"quic"]})", {"tls-tcp", "quic"}, nullptr, false},
        {R"({"auth":{"token_generation":null,"token_metadata":{"generation":3}}})", {"plain-tcp"}, nullptr, false},
        {R"({"auth":{"token_metadata":{"generation":3}}})", {"plain-tcp"}, 3, false},
        {R"({"auth":{"control_token":true}})", {"plain-tcp"}, nullptr, true},
        {R"({"auth":{"control_token":"yes"}})", {"plain-tcp"}, nullptr, false},
    };
    for (const auto& c : cases) {
        const auto v = remote_peer_view(fetched(json::parse(c.descriptor)));
        EXPECT_EQ(v["transport_protocols"], c.protocols) << c.descriptor;
        EXPECT_EQ(v["auth"]["token_generation"], c.generation) << c.descriptor;
        EXPECT_EQ(v["auth"]["token"], c.token) << c.descriptor;
        EXPECT_EQ(v["control_endpoint"], "tcp://[::1]:19081") << c.descriptor;
    }
    const auto odd = remote_peer_view(fetched(json::parse("7")));
    EXPECT_TRUE(odd["node_id"].is_null());
    EXPECT_TRUE(odd["features"].is_null());
}

TEST(RouteIntentReplies, UpstreamProxyTakesTheListenAddress) {
    struct Case {
        json upstream;
        json listen;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3128/", "127.0.0.1:18080", "http://127.0.0.1:18080/"},
        {"socks5h://a@b@host:1", "127.0.0.1:2", "socks5h://a@b@127.0.0.1:2"},
        {"http://u:p@host:1/x/y", "[::1]:2", "http://u:p@[::1]:2/x/y"},
        {"host:3128", "127.0.0.1:2", std::nullopt},
        {"http://host:1", 18080, std::nullopt},
        {nullptr, "127.0.0.1:2", std::nullopt},
    };
    for (const auto& c : cases) {
        const json plan = {{"egress", {{"upstream_proxy", c.upstream}}}};
        EXPECT_EQ(egress_upstream_proxy(plan, c.listen), c.url) << c.upstream.dump();
    }
    const auto readiness = route_intent_accepted_reply(std::string("r"), "route accepted");
    EXPECT_EQ(readiness["job_id"], "route:r");
    EXPECT_EQ(readiness["managed_by"], "current-daemon");
    EXPECT_TRUE(route_intent_accepted_reply(std::nullopt, "m")["job_id"].is_null());

    // The reply of a route whose entry was gone before it was read: no listing, the owner
    // from the plan, the follow-up fields from the id.
    daemon::StartedRoute started;
    started.id = "r7";
    started.message = "route r7 started";
    auto accepted = attach_route_plan(started, json{{"owner", "x"}});
    EXPECT_EQ(accepted.reply["owner"], "x");
    EXPECT_EQ(accepted.reply["cleanup_command"], "kestovarn down --route-id r7");
    EXPECT_EQ(accepted.reply["api_version"], 1);
    EXPECT_FALSE(accepted.reply.contains("detail"));
    EXPECT_TRUE(accepted.reply["remote_url"].is_null());
    EXPECT_FALSE(accepted.remote_url);
    // The remote URL the session reads is the one the reply shows.
    started.listing = daemon::RouteListing{"reverse", "127.0.0.1:9 <- dev", "127.0.0.1:9", "dev", std::nullopt};
    accepted = attach_route_plan(started, json{{"egress", {{"upstream_proxy", "http://u:p@local:1/x"}}}});
    EXPECT_EQ(accepted.reply["owner"], "local");
    EXPECT_EQ(accepted.reply["detail"], "127.0.0.1:9 <- dev");
    ASSERT_TRUE(accepted.remote_url);
    EXPECT_EQ(*accepted.remote_url, "http://u:p@127.0.0.1:9/x");
    EXPECT_EQ(accepted.reply["remote_url"], *accepted.remote_url);
}

TEST(RouteIntentReplies, ReverseLinkRequest) {
    records::RouteArgs route;
    route.target = "dev";
    route.listen_port = 18080;
    EXPECT_EQ(reverse_link_route_id(route), "remote-via-local-reverse-link:dev:18080");
    route.id = "";
    EXPECT_EQ(reverse_link_route_id(route), "");
    route::ReverseLinkPlan plan;
    plan.target = "dev";
    const auto request = reverse_link_route_start_request("rid", plan, std::nullopt);
    EXPECT_EQ(request["cmd"], "route_start");
    EXPECT_EQ(request["direction"], "reverse");
    EXPECT_EQ(request["connect_mode"], "reverse-link");
    EXPECT_FALSE(request.contains("persist"));
    EXPECT_FALSE(request.contains("auth_token"));
    EXPECT_EQ(reverse_link_route_start_request("rid", plan, false)["persist"], false);
}

TEST(SessionIdentity, IdentifiersRemoteUrlAndTarget) {
    daemon::ProxySessionSpec spec;
    spec.target = "devbox";
    spec.local_proxy = "socks5h://127.0.0.1:1080";
    spec.remote_bind = *records::IpAddr::parse("127.0.0.1");
    spec.remote_port_policy.preferred = 19080;
    EXPECT_EQ(daemon::proxy_session_id(spec), "session:devbox");
    EXPECT_EQ(daemon::proxy_session_route_id(spec), "v3-devbox");
    EXPECT_EQ(daemon::proxy_session_key(spec), "proxy:devbox");
    spec.workspace_id = "My Workspace";
    EXPECT_EQ(daemon::proxy_session_id(spec), "session:my-workspace");
    spec.workspace_id = "--";
    EXPECT_EQ(daemon::proxy_session_id(spec), "session:default");

    const std::pair<const char*, const char*> urls[] = {
        {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:19080"},
        {"http://u:p@127.0.0.1:3128/", "http://127.0.0.1:19080/"},  // the credentials stay here
        {"127.0.0.1:3128", "http://127.0.0.1:19080"},
    };
    for (const auto& [local, remote] : urls) {
        spec.local_proxy = local;
        EXPECT_EQ(daemon::proxy_session_remote_url(spec), remote) << local;
    }

    daemon::SshTargetSpec ssh;
    ssh.host_name = "10.0.0.5";
    ssh.user = "me";
    ssh.jump = {"j"};
    spec.ssh = ssh;
    auto bare = session_target_request(nullptr, spec);
    EXPECT_EQ(bare.target, "devbox");
    EXPECT_EQ(bare.ssh_args, (std::vector<std::string>{"-o", "HostName=10.0.0.5"}));
    EXPECT_EQ(bare.user, "me");
    EXPECT_EQ(bare.remote_tcp.to_string(), "127.0.0.1:19080");
    EXPECT_EQ(bare.remote_control.to_string(), "127.0.0.1:19081");
    EXPECT_EQ(bare.persist, deploy::PersistMode::auto_);
    EXPECT_FALSE(bare.remote_token);
    config::ConfigFile config;
    config.daemon.token = "t";
    config.identity.node_id = "n";
    config.daemon.transport_listen = config::SocketAddr::parse("127.0.0.1:7");
    const auto full = session_target_request(&config, spec);
    EXPECT_EQ(full.remote_token, "t");
    EXPECT_EQ(full.local_node_id, "n");
    EXPECT_EQ(full.local_transport, config.daemon.transport_listen);
    // A node recorded for the target holds the token recorded for it (a rotation replaced
    // this daemon's own there): the peer record's, else the profile's.
    config.profiles["devbox"].remote_token = "from-profile";
    EXPECT_EQ(session_target_request(&config, spec).remote_token, "from-profile");
    config.peers["devbox"].token = "from-peer";
    EXPECT_EQ(session_target_request(&config, spec).remote_token, "from-peer");
}

}  // namespace
}  // namespace kestovarn::peers
