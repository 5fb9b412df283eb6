// The pure parts of remote peers: the peer JSON equality, the job id slug, the version
// check and failure classes, and the peer record built from a descriptor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "peers/json_equal.hpp"
#include "peers/remote_peer.hpp"
#include "support/caught.hpp"

namespace kestovarn::peers {
namespace {

using nlohmann::json;

TEST(PeerJsonEqual, NumbersCompareWithinTheirKind) {
    struct Case {
        json a, b;
        bool equal;
    };
    const Case cases[] = {
        {json(3), json::parse("3"), true},
        {json(3u), json(std::int64_t{3}), true},
        {json(3), json::parse("3.0"), false},
        {json(3.0), json::parse("3.0"), true},
        {json(-3), json::parse("-3"), true},
        {json(-3), json(3u), false},
        {json::parse("1.0"), json(1), false},
        {json("0.1.2"), json("0.1.2"), true},
        {json("0.1.2"), json("0.1.2 "), false},
        {json::parse("[1,2]"), json::parse("[2,1]"), false},
        {json::parse("[1,\"a\",null]"), json::parse("[1,\"a\",null]"), true},
        {json::parse("[1]"), json::parse("[1.0]"), false},
        {json::parse("{\"a\":1,\"b\":2}"), json::parse("{\"b\":2,\"a\":1}"), true},
        {json::parse("{\"a\":null}"), json::parse("{}"), true},
        {json::parse("{}"), json::parse("{\"a\":0}"), false},
        {json::parse("{\"a\":{\"g\":1}}"), json::parse("{\"a\":{\"g\":1.0}}"), false},
        {json(true), json(1), false},
        {json(nullptr), json(false), false},
        {json(""), json(nullptr), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peer_json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(peer_json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
    EXPECT_TRUE(peer_member_equal(json::object(), json::parse("{\"v\":null}"), "v"));
    EXPECT_TRUE(peer_member_equal(json(5), json::object(), "v"));
    EXPECT_FALSE(peer_member_equal(json::parse("{\"v\":1}"), json::parse("{\"v\":1.0}"), "v"));
}

TEST(RemotePeerJob, SlugsVersionsAndFailureClasses) {
    const std::pair<const char*, const char*> slugs[] = {
        {"Dev_Box.Example:22", "dev-box-example-22"}, {"__a__", "a"},   {"Lab Box", "lab-box"},
        {"user@127.0.0.1", "user-127-0-0-1"},       {"-._:", ""},      {"Zürich", "z-rich"},
    };
    for (const auto& [key, slug] : slugs) EXPECT_EQ(remote_peer_slug(key), slug) << key;
    EXPECT_EQ(remote_peer_job_id("-._:"), "remote-peer:");

    EXPECT_EQ(check_remote_peer_version(json::parse("{\"version\":2}")),
              "remote peer version unknown does not match local 0.1.2");
    EXPECT_EQ(check_remote_peer_version(json::parse("{\"version\":\"0.1.1\"}")),
              "remote peer version 0.1.1 does not match local 0.1.2");
    // Current: this version's text and the token inside the channel; a node of the
    // earlier handshake carries the same text without the feature.
    EXPECT_TRUE(descriptor_is_current(json::parse(R"({"version":"0.1.2","features":["frames-v1","channel-token-v1"]})")));
    for (const char* stale :
         {"{\"version\":2}", "{}", "[]", "{\"version\":\"0.1.2\\n\"}", "{\"version\":\"0.1.2\"}",
          R"({"version":"0.1.2","features":["frames-v1","socks5h","tcp-connect","udp-associate","ssh-native-direct-tcpip","quic-native-streams-v1"]})",
          R"({"version":"0.1.2","features":"channel-token-v1"})",
          R"({"version":"0.1.1","features":["channel-token-v1"]})"})
        EXPECT_FALSE(descriptor_is_current(json::parse(stale))) << stale;
    EXPECT_EQ(check_remote_peer_version(json::parse(R"({"version":"0.1.2","features":[]})")),
              "remote peer does not take the token inside TLS and QUIC channels (an earlier link handshake); "
              "updating it");

}

// The blocker of an SSH-side failure follows the classes its chain carries, for the
// installation and the route intent alike, each with its own default; the text counts
// for nothing.
TEST(RemotePeerJob, SshFailureClasses) {
    using common::ClassifiedError;
    using common::FailureClass;
    using kestovarn::test::caught;
    // `inner` with `outer` around it, as a layer above rethrows it.
    const auto around = [](std::exception_ptr inner, auto outer) {
        return caught([&] {
            try {
                std::rethrow_exception(inner);
            } catch (...) {
                outer();
            }
        });
    };
    const auto auth = std::make_exception_ptr(ClassifiedError(FailureClass::ssh_auth_refused, "refused"));
    const auto option = std::make_exception_ptr(ClassifiedError(FailureClass::ssh_option_unsupported, "no"));
    const auto context = [](const char* text) { return [text] { common::rethrow_with_context(text); }; };
    const auto both = around(option, [] { common::rethrow_with_class(FailureClass::ssh_auth_refused, "ssh to x"); });
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* blocker;
    } cases[] = {
        {"auth", around(auth, context("failed to connect SSH target x")), "ssh_auth_failed"},
        {"auth before option", both, "ssh_auth_failed"},
        {"option", around(around(option, context("a")), context("b")), "ssh_config_unsupported"},
        {"text only", std::make_exception_ptr(common::Error("SSH authentication failed: unsupported -o Foo")), ""},
        {"other class", std::make_exception_ptr(ClassifiedError(FailureClass::bind_failed, "x")), ""},
        {"none", std::make_exception_ptr(common::Error("connection refused")), ""},
    };
    for (const auto& c : cases) {
        for (const char* otherwise : {"remote_peer_install_failed", "route_start_failed"}) {
            const std::string_view expected = *c.blocker ? c.blocker : otherwise;
            EXPECT_EQ(classify_ssh_failure(c.error, otherwise), expected) << c.name;
        }
    }
}

TEST(RemotePeerJob, DescriptorStatus) {
    deploy::InstallRemoteArgs target;
    target.target = "u@h";
    const auto control = *config::SocketAddr::parse("127.0.0.1:19081");
    const auto transport = *config::SocketAddr::parse("127.0.0.1:19080");

    // Neither protocols nor endpoints: the defaults from the given addresses.
    auto bare = remote_peer_descriptor_status("box", json::parse("{\"version\":2}"), control, transport, "adopted",
                                              "inspect_descriptor", "unknown", target);
    EXPECT_EQ(bare.transport_protocols, std::vector<std::string>{"plain-tcp"});
    EXPECT_EQ(bare.control_endpoint, "tcp://127.0.0.1:19081");
    EXPECT_EQ(bare.transport, "127.0.0.1:19080");
    EXPECT_FALSE(bare.version);
    EXPECT_TRUE(bare.update_required);
    EXPECT_EQ(bare.state, "healthy");
    EXPECT_EQ(bare.install->at("phase"), "inspect_descriptor");
    EXPECT_EQ(bare.descriptor_hash->size(), 64u);

    const auto d = json::parse(R"({"version":"0.1.2","features":["channel-token-v1"],"transport_protocols":["tls-tcp","plain-tcp"],
        "endpoints":{"control":"tcp://127.0.0.1:5","transport":"127.0.0.1:6"}})");
    auto full = remote_peer_descriptor_status("box", d, control, transport, "healthy", "start_service",
                                              "nohup_supervisor", target);
    EXPECT_EQ(full.transport_protocols, (std::vector<std::string>{"tls-tcp", "plain-tcp"}));
    EXPECT_EQ(full.control_endpoint, "tcp://127.0.0.1:5");
    EXPECT_EQ(full.transport, "127.0.0.1:6");
    EXPECT_EQ(full.version, "0.1.2");
    EXPECT_FALSE(full.update_required);
    EXPECT_EQ(full.service_manager, "nohup_supervisor");
    EXPECT_EQ(full.install->at("phase"), "healthy");
    // A list with a non-text member falls back to plain TCP.
    auto mixed = remote_peer_descriptor_status("box", json::parse(R"({"transport_protocols":["quic",1]})"), control,
                                               transport, "healthy", "", "auto", target);
    EXPECT_EQ(mixed.transport_protocols, std::vector<std::string>{"plain-tcp"});

    const auto caps = remote_peer_capabilities();
    ASSERT_EQ(caps.size(), 5u);
    EXPECT_EQ(caps[0].dump(),
              R"({"classification":"required","message":"Linux/macOS remote peer install uses a POSIX shell for service setup","name":"remote_posix_shell","state":"checked_during_peer_ensure"})");
}

}  // namespace
}  // namespace kestovarn::peers
