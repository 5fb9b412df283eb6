#include "config/resolve.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "config/scoped_env.hpp"

namespace kestovarn::config {
namespace {

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

constexpr const char* capped_reason =
    "loaded from defaults ssh_session_pool_size=4; capped to pool=2 because only command-line/profile benchmark "
    "experiments may exceed the implicit-safe ssh-native range";
constexpr const char* cap_warning =
    "ssh-native defaults above 2 are not auto-selected; use --ssh-session-pool-size or a target profile for explicit "
    "benchmark experiments";
constexpr const char* large_warning =
    "ssh-native session pools above 2 can lose to handshake and scheduling overhead; benchmark before relying on this "
    "explicit value";

// One row of the precedence table: `[defaults]`, the profile "p", the record as the
// command line left it, and what the resolved record must hold. The profile is chosen by name.
struct Precedence {
    const char* name;
    std::function<void(ProxyProfile&)> defaults;
    std::function<void(ProxyProfile&)> profile;
    std::function<void(TargetSettings&)> command_line;
    std::function<void(const TargetSettings&)> expect;

    friend void PrintTo(const Precedence& row, std::ostream* os) { *os << row.name; }
};

class SettingsPrecedence : public ::testing::TestWithParam<Precedence> {};

TEST_P(SettingsPrecedence, ResolvesPerKeyRule) {
    const auto& row = GetParam();
    ConfigFile config;
    if (row.defaults) row.defaults(config.defaults);
    ProxyProfile profile;
    if (row.profile) row.profile(profile);
    config.profiles["p"] = profile;
    auto record = default_proxy_args("host");
    if (row.command_line) row.command_line(record);
    apply_config_sections(config, record, std::string("p"));
    row.expect(record);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsPrecedence,
    ::testing::Values(
        Precedence{"FillKeyFirstTableWins", [](auto& d) { d.user = "from-defaults"; },
                   [](auto& p) { p.user = "from-profile"; }, nullptr,
                   [](const auto& r) { EXPECT_EQ(r.user, "from-defaults"); }},
        Precedence{"FillKeyCommandLineWins", [](auto& d) { d.user = "from-defaults"; },
                   [](auto& p) { p.user = "from-profile"; }, [](auto& r) { r.user = "cli"; },
                   [](const auto& r) { EXPECT_EQ(r.user, "cli"); }},
        Precedence{"OverrideKeyProfileWins", [](auto& d) { d.connect_timeout_secs = 10; },
                   [](auto& p) { p.connect_timeout_secs = 20; }, [](auto& r) { r.connect_timeout_secs = 5; },
                   [](const auto& r) { EXPECT_EQ(r.connect_timeout_secs, 20u); }},
        Precedence{"OverrideBeatsCommandLineDeploy", nullptr, [](auto& p) { p.deploy = "auto"; },
                   [](auto& r) { r.deploy = DeployPolicy::Never; },
                   [](const auto& r) { EXPECT_EQ(r.deploy, DeployPolicy::Auto); }},
        Precedence{"ListenKeptWhenNotDefault", [](auto& d) { d.listen = addr("127.0.0.1:3000"); }, nullptr,
                   [](auto& r) { r.listen = addr("127.0.0.1:2000"); },
                   [](const auto& r) { EXPECT_EQ(r.listen, addr("127.0.0.1:2000")); }},
        Precedence{"ListenTakenWhileDefault", [](auto& d) { d.listen = addr("127.0.0.1:3000"); },
                   [](auto& p) { p.listen = addr("127.0.0.1:4000"); }, nullptr,
                   [](const auto& r) { EXPECT_EQ(r.listen, addr("127.0.0.1:3000")); }},
        Precedence{"Ipv6LoopbackListenIsNotTheDefault", [](auto& d) { d.listen = addr("127.0.0.1:3000"); }, nullptr,
                   [](auto& r) { r.listen = addr("[::1]:1080"); },
                   [](const auto& r) { EXPECT_EQ(r.listen, addr("[::1]:1080")); }},
        Precedence{"TransportPoolZeroClamped", [](auto& d) { d.transport_pool_size = 0; }, nullptr, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.transport_pool_size, 1u);
                       EXPECT_EQ(r.transport_pool_source, "defaults");
                       EXPECT_EQ(r.transport_pool_reason, "loaded from defaults transport_pool_size; clamped to minimum 1");
                   }},
        Precedence{"TransportPoolProfileReplacesNotes", [](auto& d) { d.transport_pool_size = 0; },
                   [](auto& p) { p.transport_pool_size = 4; }, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.transport_pool_size, 4u);
                       EXPECT_EQ(r.transport_pool_source, "profile");
                       EXPECT_EQ(r.transport_pool_reason, "loaded from profile transport_pool_size");
                   }},
        Precedence{"SshPoolFromDefaultsCapped", [](auto& d) { d.ssh_session_pool_size = 4; }, nullptr, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.ssh_session_pool_size, 2u);
                       EXPECT_EQ(r.ssh_session_pool_source, "defaults");
                       EXPECT_EQ(r.ssh_session_pool_reason, capped_reason);
                       EXPECT_EQ(r.ssh_session_pool_warning, cap_warning);
                   }},
        Precedence{"SshPoolProfileReplacesDefaults", [](auto& d) { d.ssh_session_pool_size = 4; },
                   [](auto& p) { p.ssh_session_pool_size = 3; }, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.ssh_session_pool_size, 3u);
                       EXPECT_EQ(r.ssh_session_pool_source, "profile");
                       EXPECT_EQ(r.ssh_session_pool_reason, "loaded from profile ssh_session_pool_size");
                       EXPECT_EQ(r.ssh_session_pool_warning, large_warning);
                   }},
        Precedence{"SshPoolZeroFromDefaults", [](auto& d) { d.ssh_session_pool_size = 0; }, nullptr, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.ssh_session_pool_size, 1u);
                       EXPECT_EQ(r.ssh_session_pool_reason, "loaded from defaults ssh_session_pool_size; clamped to minimum 1");
                       EXPECT_EQ(r.ssh_session_pool_warning, std::nullopt);
                   }},
        Precedence{"SshPoolCommandLineWins", [](auto& d) { d.ssh_session_pool_size = 1; },
                   [](auto& p) { p.ssh_session_pool_size = 2; }, [](auto& r) { r.ssh_session_pool_size = 5; },
                   [](const auto& r) {
                       EXPECT_EQ(r.ssh_session_pool_size, 5u);
                       EXPECT_EQ(r.ssh_session_pool_source, "command-line");
                       EXPECT_EQ(r.ssh_session_pool_reason, "loaded from --ssh-session-pool-size");
                       EXPECT_EQ(r.ssh_session_pool_warning, large_warning);
                   }},
        Precedence{"SshPoolCommandLineTwoHasNoWarning", nullptr, nullptr, [](auto& r) { r.ssh_session_pool_size = 2; },
                   [](const auto& r) {
                       EXPECT_EQ(r.ssh_session_pool_source, "command-line");
                       EXPECT_EQ(r.ssh_session_pool_warning, std::nullopt);
                   }},
        Precedence{"RemoteTransportFirstNonAutoWins", [](auto& d) { d.remote_transport = "quic"; },
                   [](auto& p) { p.remote_transport = "tls"; }, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.remote_transport, TransportMode::Quic);
                       EXPECT_EQ(r.transport_selection_source, "defaults");
                       EXPECT_EQ(r.transport_selection_reason, "loaded from defaults remote_transport");
                   }},
        Precedence{"RemoteTransportFromCommandLineKeptWithoutNote", [](auto& d) { d.remote_transport = "quic"; },
                   nullptr, [](auto& r) { r.remote_transport = TransportMode::TlsTcp; },
                   [](const auto& r) {
                       EXPECT_EQ(r.remote_transport, TransportMode::TlsTcp);
                       EXPECT_EQ(r.transport_selection_source, std::nullopt);
                   }},
        Precedence{"RemoteOsWordsNormalise", nullptr, [](auto& p) { p.remote_os = "Linux"; }, nullptr,
                   [](const auto& r) { EXPECT_EQ(r.remote_os, RemotePlatform::Unix); }},
        Precedence{"DeployCapitalisedWord", nullptr, [](auto& p) { p.deploy = "Always"; }, nullptr,
                   [](const auto& r) { EXPECT_EQ(r.deploy, DeployPolicy::Always); }},
        Precedence{"FlagsOnlyTurnOn", [](auto& d) { d.accept_new = false; }, [](auto& p) { p.no_reconnect = true; },
                   [](auto& r) { r.accept_new = true; },
                   [](const auto& r) {
                       EXPECT_TRUE(r.accept_new);
                       EXPECT_TRUE(r.no_reconnect);
                       EXPECT_FALSE(r.allow_plain_tcp);
                   }},
        Precedence{"RemoteTcpOverridesRecord", nullptr, [](auto& p) { p.remote_tcp = addr("10.0.0.5:19080"); },
                   [](auto& r) { r.remote_tcp = addr("127.0.0.1:29080"); },
                   [](const auto& r) { EXPECT_EQ(r.remote_tcp, addr("10.0.0.5:19080")); }},
        Precedence{"RemoteNameFillsOnlyFromLocalhost", [](auto& d) { d.remote_name = "first"; },
                   [](auto& p) { p.remote_name = "second"; }, nullptr,
                   [](const auto& r) { EXPECT_EQ(r.remote_name, "first"); }},
        Precedence{"ListsFillWhole", [](auto& d) { d.jump = {"a", "b"}; }, [](auto& p) { p.jump = {"c"}; }, nullptr,
                   [](const auto& r) { EXPECT_EQ(r.jump, (std::vector<std::string>{"a", "b"})); }},
        Precedence{"QuicValuesOverrideUnchecked", [](auto& d) { d.quic_max_bidi_streams = 0; },
                   [](auto& p) { p.quic_idle_timeout_secs = 99999; }, nullptr,
                   [](const auto& r) {
                       EXPECT_EQ(r.quic_max_bidi_streams, 0u);
                       EXPECT_EQ(r.quic_idle_timeout_secs, 99999u);
                   }},
        Precedence{"ProfileTargetReplacesTargetWhenNamed", nullptr, [](auto& p) { p.target = "alice@office"; },
                   nullptr, [](const auto& r) { EXPECT_EQ(r.target, "alice@office"); }}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsSection, PathKeysExpandHome) {
    testing::ScopedEnv env;
    env.set("HOME", "/home/dev");
    ProxyProfile s;
    s.identity = {Path("~/.ssh/id_ed25519"), Path("/abs/key")};
    s.config = Path("~/.ssh/config");
    s.remote_ca = Path("~/ca.pem");
    s.remote_path = "~/.local/bin/kestovarn";
    s.jump = {"~/not-a-path"};
    auto r = default_proxy_args("t");
    apply_settings_section(r, s, "defaults");
    EXPECT_EQ(r.identity, (std::vector<Path>{"/home/dev/.ssh/id_ed25519", "/abs/key"}));
    EXPECT_EQ(r.config, Path("/home/dev/.ssh/config"));
    EXPECT_EQ(r.remote_ca, Path("/home/dev/ca.pem"));
    EXPECT_EQ(r.remote_path, "~/.local/bin/kestovarn");
    EXPECT_EQ(r.jump, std::vector<std::string>{"~/not-a-path"});
}

TEST(SettingsSection, BadWordsFailWithTheWordAsWrittenAndChangeNothing) {
    const std::vector<std::tuple<const char*, std::function<void(ProxyProfile&)>, const char*>> cases{
        {"deploy", [](auto& s) { s.deploy = "sometimes"; }, "invalid deploy value sometimes"},
        {"deploy", [](auto& s) { s.deploy = "ALWAYS"; }, "invalid deploy value ALWAYS"},
        {"remote_os", [](auto& s) { s.remote_os = "MacOS"; }, "invalid remote_os value MacOS"},
        {"remote_transport", [](auto& s) { s.remote_transport = "TLS"; }, "invalid remote_transport value TLS"},
    };
    for (const auto& [key, set, message] : cases) {
        ProxyProfile s;
        s.user = "u";
        s.connect_timeout_secs = 1;
        set(s);
        auto r = default_proxy_args("t");
        const auto before = r;
        try {
            apply_settings_section(r, s, "profile");
            FAIL() << key;
        } catch (const common::Error& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_EQ(r, before) << key;
    }
}

TEST(ConfigSections, ProfileChosenByTargetKeepsTheTargetText) {
    ConfigFile config;
    config.profiles["office"].target = "alice@office.example";
    config.profiles["office"].user = "alice";
    auto r = default_proxy_args("office");
    apply_config_sections(config, r, std::nullopt);
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.target, "office");
}

TEST(ConfigSections, UnknownProfileNameFallsBackToTargetThenToDefaultsOnly) {
    ConfigFile config;
    config.defaults.user = "d";
    config.profiles["host"].port = 2222;
    config.daemon.control_listen = addr("127.0.0.1:19081");
    auto by_target = default_proxy_args("host");
    apply_config_sections(config, by_target, std::string("missing"));
    EXPECT_EQ(by_target.port, 2222);
    EXPECT_EQ(by_target.control_listen, addr("127.0.0.1:19081"));

    auto none = default_proxy_args("elsewhere");
    apply_config_sections(config, none, std::string("missing"));
    EXPECT_EQ(none.user, "d");
    EXPECT_EQ(none.port, std::nullopt);
}

TEST(ConfigSections, ControlListenFallbackDoesNotReplaceAValue) {
    ConfigFile config;
    config.daemon.control_listen = addr("127.0.0.1:19081");
    auto r = default_proxy_args("t");
    r.control_listen = addr("127.0.0.1:1");
    apply_config_sections(config, r, std::nullopt);
    EXPECT_EQ(r.control_listen, addr("127.0.0.1:1"));
}

TEST(TargetResolution, ProfileNamedLikeTheTargetRewritesTheTarget) {
    ConfigFile config;
    config.profiles["office"].target = "alice@office.example";
    config.profiles["office"].identity = {Path("/k")};
    config.profiles["office"].remote_os = "windows";
    config.profiles["office"].remote_tcp = addr("10.0.0.5:19080");
    RemoteTargetArgs request;
    request.target = "office";
    resolve_target_settings(config, request, std::nullopt);
    EXPECT_EQ(request.target, "alice@office.example");
    EXPECT_EQ(request.identity, std::vector<Path>{"/k"});
    EXPECT_EQ(request.remote_os, RemotePlatform::Windows);
    EXPECT_EQ(request.remote_tcp, addr("10.0.0.5:19080"));
}

TEST(TargetResolution, RequestValuesWin) {
    ConfigFile config;
    config.defaults.user = "d";
    config.defaults.remote_tcp = addr("10.0.0.5:19080");
    config.defaults.remote_os = "unix";
    config.defaults.accept_new = true;
    RemoteTargetArgs request;
    request.target = "host";
    request.user = "mine";
    request.remote_tcp = addr("127.0.0.1:29080");
    request.remote_os = RemotePlatform::Windows;
    resolve_target_settings(config, request, std::nullopt);
    EXPECT_EQ(request.target, "host");
    EXPECT_EQ(request.user, "mine");
    EXPECT_EQ(request.remote_tcp, addr("127.0.0.1:29080"));
    EXPECT_EQ(request.remote_os, RemotePlatform::Windows);
    EXPECT_TRUE(request.accept_new);
}

TEST(TargetResolution, NamedProfileWithoutTargetKeepsTheText) {
    ConfigFile config;
    config.profiles["p"].port = 1;
    RemoteTargetArgs request;
    request.target = "host";
    resolve_target_settings(config, request, std::string("p"));
    EXPECT_EQ(request.target, "host");
    EXPECT_EQ(request.port, 1);
}

TEST(TargetResolution, FailureLeavesTheRequestUntouched) {
    ConfigFile config;
    config.profiles["p"].target = "other";
    config.profiles["p"].deploy = "bogus";
    RemoteTargetArgs request;
    request.target = "host";
    const auto before = request;
    EXPECT_THROW(resolve_target_settings(config, request, std::string("p")), common::Error);
    EXPECT_EQ(request, before);
}

}  // namespace
}  // namespace kestovarn::config
