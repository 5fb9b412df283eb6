// Version and feature compatibility report.
#include <gtest/gtest.h>

#include "protocol/compatibility.hpp"
#include "protocol/transport_protocol.hpp"

namespace kestovarn::protocol {
namespace {

using nlohmann::json;

TEST(Compatibility, MatchingRemoteIsCompatible) {
    const auto local = local_data_plane_features();
    const auto r = peer_compatibility_report(1, 1, 1, 1, local, local);
    ASSERT_EQ(r.checks.size(), 3u);
    for (const auto& c : r.checks) EXPECT_EQ(c["severity"], "info");
    EXPECT_TRUE(r.missing_features.empty());
    EXPECT_EQ(r.common_features, local);
    EXPECT_TRUE(r.compatible);
    EXPECT_EQ(r.checks[0].dump(),
              R"({"local":1,"message":"remote control API is supported","name":"control_api_version","ok":true,"remote":1,"severity":"info"})");
}

TEST(Compatibility, VersionChecks) {
    struct Case {
        std::optional<std::uint16_t> control, peer;
        std::string control_message, peer_message;
        bool compatible;
    };
    const std::vector<Case> cases = {
        {0, 1, "remote control API is supported", "remote peer data protocol matches", true},
        {2, 1, "remote control API is newer than this binary supports", "remote peer data protocol matches", false},
        {1, 0, "remote control API is supported", "remote peer data protocol is older than this binary requires", false},
        {1, 2, "remote control API is supported", "remote peer data protocol is newer than this binary supports", false},
        {std::nullopt, std::nullopt, "remote descriptor does not advertise a control API version",
         "remote descriptor does not advertise a peer data protocol version", false},
    };
    const auto local = local_data_plane_features();
    for (const auto& c : cases) {
        const auto r = peer_compatibility_report(1, c.control, 1, c.peer, local, local);
        EXPECT_EQ(r.checks[0]["message"], c.control_message);
        EXPECT_EQ(r.checks[1]["message"], c.peer_message);
        EXPECT_EQ(r.compatible, c.compatible);
        if (!c.control) {
            EXPECT_TRUE(r.checks[0]["remote"].is_null());
        }
    }
}

TEST(Compatibility, MissingFeaturesInLocalOrder) {
    const auto local = local_data_plane_features();
    std::vector<std::string> remote = {"frames-v1", "socks5h", "tcp-connect", "ssh-native-direct-tcpip",
                                       "quic-native-streams-v1", "new-thing"};
    const auto r = peer_compatibility_report(1, 1, 1, 1, local, remote);
    EXPECT_EQ(r.missing_features, (std::vector<std::string>{"udp-associate", "channel-token-v1"}));
    EXPECT_EQ(r.common_features, (std::vector<std::string>{"frames-v1", "socks5h", "tcp-connect",
                                                           "ssh-native-direct-tcpip", "quic-native-streams-v1"}));
    const json& f = r.checks[2];
    EXPECT_EQ(f["missing"], json::array({"udp-associate", "channel-token-v1"}));
    EXPECT_EQ(f["remote"], json(remote));
    EXPECT_EQ(f["message"], "remote is missing required data-plane features");
    EXPECT_FALSE(r.compatible);
}

TEST(Compatibility, EmptyListsAndCase) {
    const auto local = local_data_plane_features();
    EXPECT_EQ(peer_compatibility_report(1, 1, 1, 1, local, {}).missing_features, local);
    const auto empty_local = peer_compatibility_report(1, 1, 1, 1, {}, {"x"});
    EXPECT_TRUE(empty_local.compatible);
    EXPECT_FALSE(empty_local.checks[2].contains("missing"));
    EXPECT_EQ(peer_compatibility_report(1, 1, 1, 1, {"Socks5h"}, {"socks5h"}).missing_features,
              std::vector<std::string>{"Socks5h"});
}

}  // namespace
}  // namespace kestovarn::protocol
