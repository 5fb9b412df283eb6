// Program version comparison and the peer version verdict: next action and status by
// their first matching rows, and the record's shape for the saved check.
#include <gtest/gtest.h>

#include "protocol/peer_version.hpp"
#include "protocol/transport_protocol.hpp"

namespace kestovarn::protocol {
namespace {

TEST(BinaryVersion, Comparison) {
    struct Case {
        const char* local;
        const char* remote;
        VersionOrder order;
    };
    const Case cases[] = {
        {"0.1.2", "0.1.2", VersionOrder::Equal},       {"0.1.2", "0.1.2-beta.1", VersionOrder::Equal},
        {"0.1.2", "0.1.10", VersionOrder::LocalOlder}, {"0.10.0", "0.9.9", VersionOrder::LocalNewer},
        {"0.1", "0.1.0", VersionOrder::LocalOlder},    {"+1.2", "1.2", VersionOrder::Equal},
        {"1.2", "v1.2", VersionOrder::NotComparable},  {"1.2", "1.2.x", VersionOrder::NotComparable},
        {"1.2", "1..2", VersionOrder::NotComparable},  {"1.2", "1.2 ", VersionOrder::NotComparable},
        {"1.2", "", VersionOrder::NotComparable},      {"1.2", "0.1.2+build5", VersionOrder::NotComparable},
        {"1.2", "1.123456789012345678901", VersionOrder::NotComparable},
        {"1.2", "-1.2", VersionOrder::NotComparable},  {"1.2", "+", VersionOrder::NotComparable},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_binary_versions(c.local, c.remote), c.order) << c.remote;
}

TEST(BinaryVersion, ItemWordings) {
    auto absent = binary_version_item("0.1.2", std::nullopt, VersionWording::SavedPeer);
    EXPECT_EQ(absent["severity"], "warning");
    EXPECT_TRUE(absent["remote"].is_null());
    EXPECT_EQ(absent["message"], "binary version is not recorded or cannot be compared");
    EXPECT_FALSE(binary_version_item("0.1.2", "0.1.2", VersionWording::SavedPeer).contains("message"));
    EXPECT_EQ(binary_version_item("0.1.2", "0.1.2", VersionWording::Remote)["message"],
              "local and remote binaries report the same package version");
    EXPECT_EQ(binary_version_item("0.1.2", "0.1.1", VersionWording::Remote)["message"],
              "remote binary is older; bootstrap with --force to align versions");
}

PeerVersionCheckInput full_peer(std::optional<std::string> version) {
    PeerVersionCheckInput in;
    in.kind = "saved_peer_version_check";
    in.alias = "devbox";
    in.facts = local_version_facts();
    in.facts.remote_control_api_version = 1;
    in.facts.remote_peer_protocol_version = 1;
    in.facts.remote_features = local_data_plane_features();
    in.facts.remote_version = std::move(version);
    in.recorded = true;
    in.fresh = false;
    return in;
}

TEST(PeerVersion, NextActionAndStatus) {
    struct Case {
        const char* name;
        std::function<void(PeerVersionCheckInput&)> set;
        const char* next;
        const char* status;
    };
    const Case cases[] = {
        {"equal", [](auto&) {}, "none", "compatible"},
        {"remote older", [](auto& in) { in.facts.remote_version = "0.1.1"; }, "peer-bootstrap --force",
         "compatible-upgrade-remote"},
        {"remote newer", [](auto& in) { in.facts.remote_version = "0.1.3"; }, "upgrade-local",
         "compatible-upgrade-local"},
        {"rc suffix", [](auto& in) { in.facts.remote_version = "0.1.2-rc1"; }, "none", "compatible"},
        {"letter version", [](auto& in) { in.facts.remote_version = "main"; }, "none", "compatible-version-unknown"},
        {"no version", [](auto& in) { in.facts.remote_version.reset(); }, "none", "compatible-version-unknown"},
        {"remote api 2", [](auto& in) { in.facts.remote_control_api_version = 2; }, "upgrade-local", nullptr},
        {"remote protocol 2 without api",
         [](auto& in) {
             in.facts.remote_peer_protocol_version = 2;
             in.facts.remote_control_api_version.reset();
         },
         "upgrade-local", nullptr},
        {"remote protocol 0", [](auto& in) { in.facts.remote_peer_protocol_version = 0; }, "peer-bootstrap --force",
         nullptr},
        {"nothing recorded",
         [](auto& in) {
             in.facts.remote_control_api_version.reset();
             in.facts.remote_peer_protocol_version.reset();
         },
         "peer-bootstrap --force", "incompatible"},
    };
    for (const auto& c : cases) {
        auto in = full_peer("0.1.2");
        c.set(in);
        auto out = peer_version_compatibility(in);
        EXPECT_EQ(out["next_action"], c.next) << c.name;
        if (c.status) {
            EXPECT_EQ(out["status"], c.status) << c.name;
        }
        EXPECT_EQ(out["checks"].back()["name"], "binary_version") << c.name;
    }
    auto saved = peer_version_compatibility(full_peer(std::nullopt));
    EXPECT_EQ(saved["recorded"], true);
    EXPECT_EQ(saved["fresh"], false);
    EXPECT_FALSE(saved.contains("ok"));
    EXPECT_FALSE(saved.contains("target"));
    EXPECT_TRUE(saved["remote"]["version"].is_null());
    EXPECT_TRUE(saved["remote"]["os"].is_null());
    EXPECT_EQ(saved["remote"]["missing_features"], nlohmann::json::array());
}

}  // namespace
}  // namespace kestovarn::protocol
