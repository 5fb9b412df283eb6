#include "config/identity.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "config/scoped_env.hpp"

namespace kestovarn::config {
namespace {

using testing::ScopedEnv;

bool is_token(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DaemonToken, EnsureCreatesTokenAndFreshMetadata) {
    DaemonConfig d;
    d.token_metadata = TokenMetadata{1, 2, "old", 3, 9};
    const auto token = ensure_daemon_token(d);
    EXPECT_TRUE(is_token(token));
    EXPECT_EQ(d.token, token);
    ASSERT_TRUE(d.token_metadata);
    EXPECT_EQ(d.token_metadata->scope, "daemon-control-transport");
    EXPECT_EQ(d.token_metadata->generation, 1u);
    EXPECT_EQ(d.token_metadata->rotated_at_unix, std::nullopt);
    EXPECT_EQ(d.token_metadata->expires_at_unix, std::nullopt);
    EXPECT_GT(d.token_metadata->created_at_unix, 0u);
}

TEST(DaemonToken, EnsureKeepsAPresentTokenAndAddsMissingMetadata) {
    DaemonConfig d;
    d.token = "given";
    EXPECT_EQ(ensure_daemon_token(d), "given");
    ASSERT_TRUE(d.token_metadata);
    EXPECT_EQ(d.token_metadata->generation, 1u);
    EXPECT_EQ(d.token_metadata->scope, "daemon-control-transport");

    const auto before = d;
    EXPECT_EQ(ensure_daemon_token(d), "given");
    EXPECT_EQ(d, before);
}

TEST(DaemonToken, RotationCountsGenerationsAndStampsBothTimes) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases{
        {std::nullopt, 1}, {5, 6}, {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
    for (const auto& [previous, expected] : cases) {
        DaemonConfig d;
        d.token = "old";
        if (previous) d.token_metadata = TokenMetadata{1, std::nullopt, "x", 99, *previous};
        const auto token = rotate_daemon_token(d);
        EXPECT_TRUE(is_token(token));
        EXPECT_EQ(d.token, token);
        EXPECT_EQ(d.token_metadata->generation, expected);
        EXPECT_EQ(d.token_metadata->rotated_at_unix, d.token_metadata->created_at_unix);
        EXPECT_EQ(d.token_metadata->expires_at_unix, std::nullopt);
        EXPECT_EQ(d.token_metadata->scope, "daemon-control-transport");
    }
}

TEST(NodeIdentityDefaults, FillsOnlyWhatIsAbsent) {
    ScopedEnv env;
    env.unset("COMPUTERNAME");
    env.set("HOSTNAME", "box");
    ConfigFile c;
    c.identity.cert = Path("/c.pem");
    const auto filled = fill_node_identity_defaults(c);
    EXPECT_EQ(filled, c.identity);
    ASSERT_TRUE(c.identity.node_id && c.identity.secret && c.identity.node_name);
    EXPECT_EQ(c.identity.node_id->size(), 68u);
    EXPECT_TRUE(c.identity.node_id->starts_with("kvn-"));
    EXPECT_TRUE(is_token(c.identity.node_id->substr(4)));
    EXPECT_TRUE(is_token(*c.identity.secret));
    EXPECT_NE(c.identity.node_id->substr(4), *c.identity.secret);
    EXPECT_TRUE(c.identity.node_name->ends_with("@box")) << *c.identity.node_name;
    EXPECT_EQ(c.identity.cert, Path("/c.pem"));

    const auto again = fill_node_identity_defaults(c);
    EXPECT_EQ(again, filled);

    ConfigFile empty_name;
    empty_name.identity.node_name = "";
    fill_node_identity_defaults(empty_name);
    EXPECT_EQ(empty_name.identity.node_name, "");
}

TEST(LocalHostName, ComputerNameBeforeHostName) {
    ScopedEnv env;
    env.set("COMPUTERNAME", "win");
    env.set("HOSTNAME", "lin");
    EXPECT_TRUE(local_host_name().ends_with("@win"));
    env.unset("COMPUTERNAME");
    env.unset("HOSTNAME");
    EXPECT_TRUE(local_host_name().ends_with("@unknown"));
}

struct UserCase {
    std::optional<std::string> user;
    std::optional<std::string> username;
    std::string name;
    std::uint16_t transport_port;
    std::uint16_t control_port;
};

TEST(PerUserDefaults, NameHashAndPorts) {
    const std::vector<UserCase> cases{
        {"dev", std::nullopt, "dev", 0, 0},
        {"j.doe", std::nullopt, "j_doe", 0, 0},
        {"\xc3\xa9nal", std::nullopt, "_nal", 0, 0},
        {std::nullopt, "ops", "ops", 0, 0},
        {std::nullopt, std::nullopt, "default", 19929, 1930},
        {"", "ops", "", 19080, 1081},
        {"a", std::nullopt, "a", 19177, 1178},
        {"ab", std::nullopt, "ab", 19185, 1186},
        {"under_score", std::nullopt, "under_score", 0, 0},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        c.user ? env.set("USER", *c.user) : env.unset("USER");
        c.username ? env.set("USERNAME", *c.username) : env.unset("USERNAME");
        EXPECT_EQ(service_user_name(), c.name);
        if (c.transport_port == 0) continue;
        EXPECT_EQ(default_transport_listen(), SocketAddr::v4({127, 0, 0, 1}, c.transport_port));
        env.unset("KESTOVARN_HOME");
        env.unset("XDG_RUNTIME_DIR");
        env.set("HOME", "");
        // The password database usually knows a home; the TCP form shows only without one.
        const auto endpoint = default_control_endpoint();
        if (endpoint.starts_with("tcp://")) {
            EXPECT_EQ(endpoint, "tcp://127.0.0.1:" + std::to_string(c.control_port));
        }
    }
}

TEST(PerUserDefaults, ControlEndpointPrefersDataDirThenRuntimeDirThenHome) {
    ScopedEnv env;
    env.set("KESTOVARN_HOME", "/srv/kvn");
    env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    env.set("HOME", "/home/dev");
    EXPECT_EQ(default_control_endpoint(), "unix:///srv/kvn/control.sock");
    env.set("KESTOVARN_HOME", "");
    EXPECT_EQ(default_control_endpoint(), "unix:///home/dev/.kestovarn/control.sock");
    env.unset("KESTOVARN_HOME");
    EXPECT_EQ(default_control_endpoint(), "unix:///run/user/1000/kestovarn.sock");
    env.set("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(default_control_endpoint(), "unix:///kestovarn.sock");
    env.unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(default_control_endpoint(), "unix:///home/dev/.kestovarn/control.sock");
}

}  // namespace
}  // namespace kestovarn::config
