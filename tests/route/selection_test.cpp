// Transport selection and pool sizing as tables: route options, target profile,
// `[defaults]` and a recorded peer against the fields each rule decides.
#include <functional>

#include <gtest/gtest.h>

#include "route/labels.hpp"
#include "route/selection.hpp"

namespace kestovarn::route {
namespace {

using config::TransportMode;
using config::WorkloadHint;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

records::RouteArgs devbox() {
    records::RouteArgs r;
    r.target = "devbox";
    r.listen_port = 18080;
    r.bind = *records::IpAddr::parse("127.0.0.1");
    r.remote_name = "localhost";
    return r;
}

struct Inputs {
    records::RouteArgs route = devbox();
    config::ConfigFile config;
    config::ProxyProfile& profile() { return config.profiles["devbox"]; }
};

struct PoolCase {
    const char* name;
    std::function<void(Inputs&)> set;
    std::uint64_t pool;
    const char* pool_source;
    const char* pool_policy;
    const char* pool_reason;
    std::uint64_t ssh_pool;
    const char* ssh_source;
    std::optional<std::string> ssh_warning;
    WorkloadHint hint;
};

TEST(PoolSizing, SizesSourcesAndReasons) {
    const std::string bench_warning =
        "ssh-native session pools above 2 can lose to handshake and scheduling overhead; benchmark before relying on "
        "this explicit value";
    const PoolCase cases[] = {
        {"nothing set", [](Inputs&) {}, 4, "implicit", "concurrent",
         "pool_policy=concurrent: implicit pool=4 default for multi-flow SOCKS/HTTP proxy routes", 2, "implicit",
         std::nullopt, WorkloadHint::Concurrent},
        {"tcp target only", [](Inputs& s) { s.route.tcp_target = config::TcpTarget{"db", 5432}; }, 1, "implicit",
         "large", "pool_policy=large: implicit single-worker default for fixed --tcp-target routes", 1, "implicit",
         std::nullopt, WorkloadHint::Large},
        {"tcp target mixed",
         [](Inputs& s) {
             s.route.tcp_target = config::TcpTarget{"db", 5432};
             s.route.workload_hint = WorkloadHint::Mixed;
         },
         1, "implicit", "mixed",
         "pool_policy=mixed: fixed --tcp-target routes stay at pool=1 unless --transport-pool-size is explicit", 1,
         "implicit", std::nullopt, WorkloadHint::Mixed},
        {"large without target", [](Inputs& s) { s.config.defaults.workload_hint = WorkloadHint::Large; }, 1,
         "implicit", "large", "pool_policy=large: single-worker default favors one large transfer", 2, "implicit",
         std::nullopt, WorkloadHint::Large},
        {"cli zero", [](Inputs& s) { s.route.transport_pool_size = 0; }, 1, "command-line", "explicit",
         "loaded from --transport-pool-size; clamped to minimum 1", 2, "implicit", std::nullopt,
         WorkloadHint::Concurrent},
        {"cli 16 large",
         [](Inputs& s) {
             s.route.transport_pool_size = 16;
             s.route.workload_hint = WorkloadHint::Large;
         },
         16, "command-line", "explicit", "loaded from --transport-pool-size", 2, "implicit", std::nullopt,
         WorkloadHint::Large},
        {"profile pool", [](Inputs& s) { s.profile().transport_pool_size = 3; }, 3, "profile", "explicit",
         "loaded from target profile transport_pool_size", 2, "implicit", std::nullopt, WorkloadHint::Concurrent},
        {"defaults ssh 8", [](Inputs& s) { s.config.defaults.ssh_session_pool_size = 8; }, 4, "implicit",
         "concurrent", "pool_policy=concurrent: implicit pool=4 default for multi-flow SOCKS/HTTP proxy routes", 2,
         "defaults",
         "ssh-native defaults above 2 are not auto-selected; use --ssh-session-pool-size or a target profile for "
         "explicit benchmark experiments",
         WorkloadHint::Concurrent},
        {"cli ssh 8", [](Inputs& s) { s.route.ssh_session_pool_size = 8; }, 4, "implicit", "concurrent",
         "pool_policy=concurrent: implicit pool=4 default for multi-flow SOCKS/HTTP proxy routes", 8, "command-line",
         bench_warning, WorkloadHint::Concurrent},
        {"profile ssh 8", [](Inputs& s) { s.profile().ssh_session_pool_size = 8; }, 4, "implicit", "concurrent",
         "pool_policy=concurrent: implicit pool=4 default for multi-flow SOCKS/HTTP proxy routes", 8, "profile",
         bench_warning, WorkloadHint::Concurrent},
        {"defaults pool beats nothing", [](Inputs& s) { s.config.defaults.transport_pool_size = 2; }, 2, "defaults",
         "explicit", "loaded from [defaults].transport_pool_size", 2, "implicit", std::nullopt,
         WorkloadHint::Concurrent},
    };
    for (const auto& c : cases) {
        Inputs s;
        c.set(s);
        auto p = resolve_transport_pool_size(s.route, s.config);
        EXPECT_EQ(p.transport_pool_size, c.pool) << c.name;
        EXPECT_EQ(p.transport_pool_source, c.pool_source) << c.name;
        EXPECT_EQ(p.pool_policy, c.pool_policy) << c.name;
        EXPECT_EQ(p.transport_pool_reason, c.pool_reason) << c.name;
        EXPECT_EQ(p.ssh_session_pool_size, c.ssh_pool) << c.name;
        EXPECT_EQ(p.ssh_session_pool_source, c.ssh_source) << c.name;
        EXPECT_EQ(p.ssh_session_pool_warning, c.ssh_warning) << c.name;
        EXPECT_EQ(p.workload_hint, c.hint) << c.name;
    }
}

TEST(PoolSizing, DefaultsTimingsAndQuicOptions) {
    Inputs s;
    auto p = resolve_transport_pool_size(s.route, s.config);
    EXPECT_EQ(p.reconnect_delay_secs, 5u);
    EXPECT_EQ(p.reconnect_max_delay_secs, 60u);
    EXPECT_EQ(p.connect_timeout_secs, 30u);
    EXPECT_EQ(p.quic, common::QuicTransportOptions{});
    EXPECT_FALSE(p.no_reconnect);
    EXPECT_EQ(p.ssh_session_pool_reason, "implicit ssh-native two-session default for multi-flow SOCKS/HTTP proxy routes");

    s.route.reconnect_delay_secs = 90;
    s.route.quic_stream_receive_window = 100u * 1024 * 1024;
    s.profile().no_reconnect = false;
    s.config.defaults.no_reconnect = true;
    s.config.defaults.ssh_session_pool_size = 0;
    p = resolve_transport_pool_size(s.route, s.config);
    EXPECT_EQ(p.reconnect_max_delay_secs, 90u);
    EXPECT_EQ(p.quic.stream_receive_window, 67108864u);
    EXPECT_FALSE(p.no_reconnect);  // the profile's false wins over [defaults]
    EXPECT_EQ(p.ssh_session_pool_size, 1u);
    EXPECT_EQ(p.ssh_session_pool_reason, "loaded from [defaults].ssh_session_pool_size; clamped to minimum 1");
}

TEST(PoolSizing, ZeroQuicOptionsFailInCheckingOrder) {
    Inputs s;
    s.profile().quic_receive_window = 0;
    s.config.defaults.quic_idle_timeout_secs = 0;
    try {
        resolve_transport_pool_size(s.route, s.config);
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "quic_receive_window must be greater than zero");
    }
    s.route.quic_receive_window = 1048576;  // the profile's 0 is never seen
    try {
        resolve_transport_pool_size(s.route, s.config);
        FAIL() << "expected an error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "quic_idle_timeout_secs must be greater than zero");
    }
}

struct SelectCase {
    const char* name;
    std::function<void(Inputs&)> set;
    TransportMode mode;
    const char* source;
    std::string reason;
};

TEST(ForwardSelection, OrderedRules) {
    const std::string ssh_native_reason =
        "no reachable direct peer transport is configured for this SOCKS/HTTP proxy route; using ssh-native "
        "direct-tcpip as the SSH-only simple egress default";
    auto record_peer = [](Inputs& s, bool control) {
        config::PeerRecord peer;
        peer.remote_path = "/usr/local/bin/kestovarn";
        if (control) peer.control_endpoint = "unix:///run/kvn.sock";
        peer.tls_transport = addr("10.0.0.9:19443");
        s.config.peers["devbox"] = peer;
    };
    const SelectCase cases[] = {
        {"nothing", [](Inputs&) {}, TransportMode::SshNative, "topology", ssh_native_reason},
        {"cli exec", [](Inputs& s) { s.route.remote_transport = TransportMode::Exec; }, TransportMode::Exec, "cli",
         "selected by --remote-transport ssh-exec"},
        {"cli plain without allow", [](Inputs& s) { s.route.remote_transport = TransportMode::DirectTcp; },
         TransportMode::DirectTcp, "cli", "selected by --remote-transport plain-tcp"},
        {"profile Native_QUIC", [](Inputs& s) { s.profile().remote_transport = "Native_QUIC"; },
         TransportMode::QuicNative, "profile", "selected by target profile remote_transport"},
        {"profile auto falls through to tls",
         [](Inputs& s) {
             s.profile().remote_transport = "auto";
             s.config.defaults.remote_tls = addr("10.0.0.5:19443");
         },
         TransportMode::TlsTcp, "topology",
         "direct TLS/TCP peer endpoint 10.0.0.5:19443 is configured; TLS is the production direct default"},
        {"tls in defaults beats quic on cli",
         [](Inputs& s) {
             s.config.defaults.remote_tls = addr("10.0.0.5:19443");
             s.route.remote_quic = addr("10.0.0.5:19444");
         },
         TransportMode::TlsTcp, "topology",
         "direct TLS/TCP peer endpoint 10.0.0.5:19443 is configured; TLS is the production direct default"},
        {"quic beats defaults exec",
         [](Inputs& s) {
             s.config.defaults.remote_transport = "exec";
             s.route.remote_quic = addr("[::2]:19444");
         },
         TransportMode::Quic, "topology",
         "direct QUIC peer endpoint [::2]:19444 is configured; framed QUIC is selected while quic-native remains "
         "opt-in"},
        {"defaults exec", [](Inputs& s) { s.config.defaults.remote_transport = "exec"; }, TransportMode::Exec,
         "defaults", "selected by [defaults].remote_transport"},
        {"defaults plain without allow", [](Inputs& s) { s.config.defaults.remote_transport = "plain-tcp"; },
         TransportMode::SshNative, "topology", ssh_native_reason},
        {"defaults plain with defaults allow",
         [](Inputs& s) {
             s.config.defaults.remote_transport = "plain-tcp";
             s.config.defaults.allow_plain_tcp = true;
         },
         TransportMode::DirectTcp, "benchmark-tuned default",
         "plain TCP peer transport is enabled by benchmark-tuned default; use only for lab or private trusted links"},
        {"allow on cli", [](Inputs& s) { s.route.allow_plain_tcp = true; }, TransportMode::DirectTcp, "cli",
         "plain TCP peer transport is enabled by cli; use only for lab or private trusted links"},
        {"profile false does not cancel defaults true",
         [](Inputs& s) {
             s.profile().allow_plain_tcp = false;
             s.config.defaults.allow_plain_tcp = true;
         },
         TransportMode::DirectTcp, "benchmark-tuned default",
         "plain TCP peer transport is enabled by benchmark-tuned default; use only for lab or private trusted links"},
        {"allow in profile", [](Inputs& s) { s.profile().allow_plain_tcp = true; }, TransportMode::DirectTcp,
         "profile", "plain TCP peer transport is enabled by profile; use only for lab or private trusted links"},
        {"recorded peer", [&](Inputs& s) { record_peer(s, true); }, TransportMode::Tcp, "peer-default",
         "persistent remote peer is recorded; using KVN over libssh SSH direct-tcpip to the peer transport"},
        {"peer without control endpoint", [&](Inputs& s) { record_peer(s, false); }, TransportMode::SshNative,
         "topology", ssh_native_reason},
        {"tcp target wording", [](Inputs& s) { s.route.tcp_target = config::TcpTarget{"db", 1}; },
         TransportMode::SshNative, "topology",
         "no reachable direct peer transport is configured for this fixed --tcp-target route; using ssh-native "
         "direct-tcpip as the SSH-only simple egress default"},
    };
    for (const auto& c : cases) {
        Inputs s;
        c.set(s);
        auto settings = select_forward_transport(s.route, s.config, s.route.target, false);
        EXPECT_EQ(settings.remote_transport, c.mode) << c.name;
        EXPECT_EQ(settings.transport_selection_source, c.source) << c.name;
        EXPECT_EQ(settings.transport_selection_reason, c.reason) << c.name;
    }
}

TEST(ForwardSelection, MergedSettingsAndRouteIds) {
    Inputs s;
    auto plain = select_forward_transport(s.route, s.config, "devbox", false);
    EXPECT_EQ(plain.route_id, "local-via-remote:devbox:18080");
    EXPECT_EQ(plain.remote_tcp.to_string(), "127.0.0.1:19080");
    EXPECT_EQ(plain.remote_control.to_string(), "127.0.0.1:19081");
    EXPECT_EQ(plain.listen.to_string(), "127.0.0.1:18080");
    EXPECT_EQ(select_forward_transport(s.route, s.config, "local-egress", true).route_id,
              "remote-via-local:devbox:18080");
    EXPECT_EQ(select_forward_transport(s.route, s.config, "local-egress", true).transport_selection_reason,
              "no reachable direct peer transport is configured for this remote-owned proxy route; using ssh-native "
              "direct-tcpip as the SSH-only simple egress default");

    s.profile().remote_os = "auto";
    s.config.defaults.remote_os = "windows";
    s.config.defaults.deploy = "ALWAYS";
    s.profile().remote_path = "/opt/kvn";
    s.config.defaults.remote_path = "/usr/bin/kvn";
    s.config.defaults.accept_new = true;
    s.profile().remote_client_cert = "/etc/kvn/client.pem";
    auto merged = select_forward_transport(s.route, s.config, "devbox", false);
    EXPECT_EQ(merged.remote_os, config::RemotePlatform::Auto);  // first present text, then parsed
    EXPECT_EQ(merged.deploy, config::DeployPolicy::Always);
    EXPECT_EQ(merged.remote_path, "/opt/kvn");
    EXPECT_TRUE(merged.accept_new);
    EXPECT_EQ(merged.remote_client_cert, std::filesystem::path("/etc/kvn/client.pem"));
    s.route.id = "mine";
    EXPECT_EQ(select_forward_transport(s.route, s.config, "devbox", false).route_id, "mine");
}

TEST(ForwardSelection, WordErrorsInCheckingOrder) {
    struct Case {
        const char* name;
        std::function<void(Inputs&)> set;
        const char* message;
    };
    const Case cases[] = {
        {"profile transport", [](Inputs& s) { s.profile().remote_transport = "Bogus"; },
         "invalid remote transport value \"bogus\""},
        {"defaults transport reached", [](Inputs& s) { s.config.defaults.remote_transport = "Native-Exec"; },
         "invalid remote transport value \"native-exec\""},
        {"deploy", [](Inputs& s) { s.config.defaults.deploy = "Sometimes"; }, "invalid deploy value \"sometimes\""},
        {"remote os", [](Inputs& s) { s.profile().remote_os = "Plan9"; }, "invalid remote_os value \"plan9\""},
        {"deploy before remote os",
         [](Inputs& s) {
             s.config.defaults.deploy = "x";
             s.config.defaults.remote_os = "y";
         },
         "invalid deploy value \"x\""},
    };
    for (const auto& c : cases) {
        Inputs s;
        c.set(s);
        try {
            select_forward_transport(s.route, s.config, "devbox", false);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
    // Words that are never reached are never parsed.
    Inputs s;
    s.config.defaults.remote_transport = "bogus";
    s.route.remote_tls = addr("10.0.0.1:1");
    EXPECT_NO_THROW(select_forward_transport(s.route, s.config, "devbox", false));
    s.config.defaults.deploy = "bogus";
    s.route.deploy = config::DeployPolicy::Never;
    EXPECT_NO_THROW(select_forward_transport(s.route, s.config, "devbox", false));
}

TEST(ConnectDecision, ReverseLinkOrDirect) {
    struct Case {
        const char* name;
        records::ConnectMode mode;
        std::optional<std::string> local_peer, listen;
        std::string kind;  // direct, reverse, error
        std::string text;  // the peer address or the reason
    };
    const std::string absent =
        "--direction remote-uses-local needs --local-peer or [daemon].transport_listen; run `kestovarn daemon "
        "install --scope system --elevate` first";
    auto loopback = [](std::string a) {
        return "local daemon transport " + a +
               " is loopback-only; pass --local-peer <reachable-ip:port>, or use a public/TLS/QUIC relay route when "
               "this machine is behind NAT";
    };
    const Case cases[] = {
        {"auto loopback listen", records::ConnectMode::Auto, {}, "127.0.0.1:19180", "reverse",
         loopback("127.0.0.1:19180")},
        {"auto loopback local peer", records::ConnectMode::Auto, "127.0.0.1:19000", {}, "direct", "127.0.0.1:19000"},
        {"direct nothing", records::ConnectMode::Direct, {}, {}, "error", absent},
        {"direct ::1", records::ConnectMode::Direct, {}, "[::1]:19180", "error", loopback("[::1]:19180")},
        {"auto nothing", records::ConnectMode::Auto, {}, {}, "reverse", absent},
        {"reverse link requested", records::ConnectMode::ReverseLink, "10.0.0.5:1", {}, "reverse",
         "--connect-mode reverse-link requested"},
        {"listen ::2", records::ConnectMode::Direct, {}, "[::2]:19180", "direct", "[::2]:19180"},
        {"listen 10.0.0.5", records::ConnectMode::Auto, {}, "10.0.0.5:19180", "direct", "10.0.0.5:19180"},
    };
    for (const auto& c : cases) {
        Inputs s;
        s.route.direction = records::RouteDirection::RemoteUsesLocal;
        s.route.connect_mode = c.mode;
        if (c.local_peer) s.route.local_peer = addr(*c.local_peer);
        if (c.listen) s.config.daemon.transport_listen = addr(*c.listen);
        auto d = fallback_to_reverse_link(s.route, s.config);
        if (c.kind == "direct") {
            ASSERT_TRUE(std::holds_alternative<ConnectDirect>(d)) << c.name;
            EXPECT_EQ(std::get<ConnectDirect>(d).peer.to_string(), c.text) << c.name;
        } else if (c.kind == "reverse") {
            ASSERT_TRUE(std::holds_alternative<ConnectReverseLink>(d)) << c.name;
            EXPECT_EQ(std::get<ConnectReverseLink>(d).reason, c.text) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<ConnectError>(d)) << c.name;
            EXPECT_EQ(std::get<ConnectError>(d).reason, c.text) << c.name;
        }
    }
}

TEST(RemotePlans, ReverseLinkAndRemoteDirect) {
    Inputs s;
    s.route.direction = records::RouteDirection::RemoteUsesLocal;
    auto reverse = select_reverse_link_transport(s.route, s.config);
    EXPECT_EQ(reverse.route_id, "remote-via-local-reverse-link:devbox:18080");
    EXPECT_EQ(reverse.transport_pool_source, "fixed");
    EXPECT_EQ(reverse.remote_listen.to_string(), "127.0.0.1:18080");

    s.config.defaults.allow_plain_tcp = true;  // only the route's own flag counts here
    const auto peer = addr("10.0.0.5:19180");
    auto direct = select_remote_direct_transport(s.route, s.config, peer, "<daemon-token>");
    EXPECT_EQ(direct.local_egress.remote_transport, TransportMode::Auto);
    EXPECT_EQ(direct.local_egress.transport_selection_source, "topology");
    EXPECT_EQ(direct.local_egress.transport_selection_reason,
              "remote direct route uses local peer 10.0.0.5:19180; no direct TLS/QUIC material is configured, so peer "
              "transport auto-selection remains unresolved");
    EXPECT_EQ(direct.local_egress.remote_token, "<daemon-token>");
    EXPECT_EQ(direct.local_egress.target, "local-egress");
    EXPECT_EQ(direct.remote.target, "devbox");

    s.route.allow_plain_tcp = true;
    direct = select_remote_direct_transport(s.route, s.config, peer, "tok");
    EXPECT_EQ(direct.local_egress.remote_transport, TransportMode::DirectTcp);
    EXPECT_EQ(direct.local_egress.transport_selection_source, "cli");

    s.route.remote_tls = addr("10.0.0.5:19443");
    direct = select_remote_direct_transport(s.route, s.config, peer, "tok");
    EXPECT_EQ(direct.local_egress.remote_transport, TransportMode::TlsTcp);
}

TEST(Labels, WordsAndLabelValues) {
    EXPECT_EQ(parse_route_transport_mode("TCP-Plain"), TransportMode::DirectTcp);
    EXPECT_EQ(parse_route_transport_mode("TLS"), TransportMode::TlsTcp);
    EXPECT_EQ(parse_route_transport_mode("tcp"), TransportMode::Tcp);
    EXPECT_EQ(parse_route_transport_mode("direct-tcp"), TransportMode::DirectTcp);
    EXPECT_EQ(parse_route_transport_mode("Native_SSH"), TransportMode::SshNative);
    try {
        parse_route_transport_mode("Na\"tive-Exec");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "invalid remote transport value \"na\\\"tive-exec\"");
    }
    EXPECT_EQ(tls_peer_auth_mode_label(TransportMode::TlsTcp, true, false), "invalid_client_auth_config");
    EXPECT_EQ(tls_peer_auth_mode_label(TransportMode::TlsTcp, true, true), "mutual_tls");
    EXPECT_EQ(tls_peer_auth_mode_label(TransportMode::TlsTcp, false, false), "server_auth");
    EXPECT_TRUE(tls_peer_auth_mode_label(TransportMode::DirectTcp, true, true).is_null());
    EXPECT_EQ(ssh_data_plane_reason_label(TransportMode::Exec, std::string("profile")), "explicit_user_choice");
    EXPECT_EQ(ssh_data_plane_reason_label(TransportMode::Exec, std::string("peer-default")), "ssh_exec_compatibility");
    EXPECT_EQ(ssh_data_plane_reason_label(TransportMode::Tcp, std::nullopt), "daemon_policy_required");
    EXPECT_TRUE(ssh_data_plane_reason_label(TransportMode::Quic, std::string("cli")).is_null());
    EXPECT_EQ(direct_transport_policy_label(TransportMode::QuicNative), "experimental");
    EXPECT_TRUE(ssh_mode_label(TransportMode::Auto).is_null());

    AutoTransportError two({{"quic", "timed out"}, {"tls-tcp", "refused"}});
    EXPECT_STREQ(two.what(), "all remote transport candidates failed: quic: timed out; tls-tcp: refused");
    EXPECT_STREQ(AutoTransportError({}).what(), "no remote transport candidates were usable");
}

}  // namespace
}  // namespace kestovarn::route
