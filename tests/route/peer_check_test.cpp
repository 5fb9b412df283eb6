// The peer check of a route plan: the saved check for a recorded alias (exact match),
// the unrecorded record otherwise.
#include <gtest/gtest.h>

#include "route/peer_check.hpp"

namespace kestovarn::route {
namespace {

TEST(RoutePeerCheck, RecordedAndUnrecorded) {
    config::ConfigFile config;
    config::PeerRecord peer;
    peer.version = "0.1.2";
    peer.control_api_version = 1;
    peer.peer_protocol_version = 1;
    peer.os = "linux";
    config.peers["devbox"] = peer;
    auto saved = route_peer_compatibility("devbox", config);
    EXPECT_EQ(saved["kind"], "saved_peer_version_check");
    EXPECT_EQ(saved["recorded"], true);
    EXPECT_EQ(saved["remote"]["os"], "linux");
    EXPECT_EQ(saved["next_action"], "peer-bootstrap --force");  // no features recorded

    auto other = route_peer_compatibility("DevBox", config);
    EXPECT_EQ(other, (nlohmann::json{{"kind", "saved_peer_version_check"},
                                     {"alias", "DevBox"},
                                     {"recorded", false},
                                     {"compatible", false},
                                     {"status", "unrecorded"},
                                     {"checks", nlohmann::json::array()},
                                     {"next_action", "peer-bootstrap"},
                                     {"message",
                                      "peer is not recorded locally; route start will try descriptor adoption then SSH "
                                      "bootstrap"}}));
}

}  // namespace
}  // namespace kestovarn::route
