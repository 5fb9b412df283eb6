#include "config/words.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "config/socket_addr.hpp"

namespace kestovarn::config {
namespace {

TEST(NormalizeEnumWord, HyphenatesCapitalsAndUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"SshNative", "ssh-native"}, {"ssh_native", "ssh-native"}, {"Always", "always"},
        {"AlwaysNever", "always-never"}, {"ALWAYS", "a-l-w-a-y-s"}, {"MacOS", "mac-o-s"},
        {" tcp", " tcp"}, {"", ""}, {"ssh-Native", "ssh--native"}, {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_enum_word(in), out) << in;
}

TEST(TransportModeWords, AcceptedSpellings) {
    const std::vector<std::pair<std::string, TransportMode>> cases{
        {"auto", TransportMode::Auto},           {"Auto", TransportMode::Auto},
        {"SshNative", TransportMode::SshNative}, {"ssh_native", TransportMode::SshNative},
        {"ssh-native", TransportMode::SshNative}, {"native_quic", TransportMode::QuicNative},
        {"QuicNative", TransportMode::QuicNative}, {"quic", TransportMode::Quic},
        {"Tls", TransportMode::TlsTcp},          {"tls", TransportMode::TlsTcp},
        {"TlsTcp", TransportMode::TlsTcp},       {"direct_tcp", TransportMode::DirectTcp},
        {"plain-tcp", TransportMode::DirectTcp}, {"PlainTcp", TransportMode::DirectTcp},
        {"Exec", TransportMode::Exec},           {"tcp", TransportMode::Tcp},
    };
    for (const auto& [word, mode] : cases) EXPECT_EQ(parse_transport_mode(word), mode) << word;
    EXPECT_EQ(word_of(TransportMode::DirectTcp), "plain-tcp");
}

TEST(TransportModeWords, RefusedSpellingsShowTheWordAsGiven) {
    for (const std::string word : {"AUTO", "TLS", "ssh-Native", " tcp", ""}) {
        try {
            parse_transport_mode(word);
            FAIL() << word;
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.what()), "unknown TransportMode value " + word);
        }
    }
}

TEST(SettingsWords, DeployPlatformAndWorkload) {
    EXPECT_EQ(deploy_policy_from_word("never"), DeployPolicy::Never);
    EXPECT_EQ(deploy_policy_from_word("Never"), std::nullopt);
    EXPECT_EQ(remote_platform_from_word("linux"), RemotePlatform::Unix);
    EXPECT_EQ(remote_platform_from_word("macos"), RemotePlatform::Unix);
    EXPECT_EQ(remote_platform_from_word("windows"), RemotePlatform::Windows);
    EXPECT_EQ(remote_platform_from_word("mac-o-s"), std::nullopt);
    EXPECT_EQ(workload_hint_from_word("concurrent"), WorkloadHint::Concurrent);
    EXPECT_EQ(workload_hint_from_word("Large"), std::nullopt);
}

TEST(TcpTargetValue, ParsesAndRefusesAsTheOptionRequires) {
    struct Case {
        std::string text;
        std::optional<TcpTarget> target;
        std::string error;
    };
    const std::vector<Case> cases{
        {"db:5432", TcpTarget{"db", 5432}, ""},
        {"[::1]:8080", TcpTarget{"::1", 8080}, ""},
        {"::1:80", TcpTarget{"::1", 80}, ""},
        {"db:+80", TcpTarget{"db", 80}, ""},
        {"[]:80", TcpTarget{"", 80}, ""},
        {"db:0", TcpTarget{"db", 0}, ""},
        {"[::1]8080", std::nullopt, "expected [ipv6]:port"},
        {"db", std::nullopt, "expected host:port"},
        {":80", std::nullopt, "TCP target host cannot be empty"},
        {"db:-80", std::nullopt, "invalid TCP target port -80"},
        {"db:", std::nullopt, "invalid TCP target port "},
        {"db:65536", std::nullopt, "invalid TCP target port 65536"},
        {"db:++1", std::nullopt, "invalid TCP target port ++1"},
        {"db: 1", std::nullopt, "invalid TCP target port  1"},
        {"db:99999999999999999999", std::nullopt, "invalid TCP target port 99999999999999999999"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(parse_tcp_target_value(c.text), c.target) << c.text;
            EXPECT_TRUE(c.target) << c.text;
        } catch (const common::Error& e) {
            EXPECT_FALSE(c.target) << c.text;
            EXPECT_EQ(e.what(), c.error) << c.text;
        }
    }
}

TEST(SocketAddress, ParsesNumericFormsOnly) {
    const std::vector<std::pair<std::string, std::string>> good{
        {"127.0.0.1:19080", "127.0.0.1:19080"},
        {"[::1]:19080", "[::1]:19080"},
        {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
        {"0.0.0.0:0", "0.0.0.0:0"},
    };
    for (const auto& [in, canonical] : good) {
        const auto a = SocketAddr::parse(in);
        ASSERT_TRUE(a) << in;
        EXPECT_EQ(a->to_string(), canonical);
    }
    for (const char* bad : {"localhost:1080", "127.0.0.1", "tcp://127.0.0.1:1", "::1:80", "[::1]", "[::1]:", "1.2.3.4:65536",
                            " 1.2.3.4:1", "1.2.3.4:1 ", "01.2.3.4:1", "1.2.3.4:-1", "[::1]:+1", "[1.2.3.4]:1", ""}) {
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestovarn::config
