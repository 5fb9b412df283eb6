// Argument records: every writer read back by every reader, the array forms, and the
// reading errors with their exact texts and positions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/peer_bootstrap_args.hpp"
#include "records/proxy_args.hpp"
#include "records/reverse_task_args.hpp"
#include "records/route_args.hpp"

namespace kestovarn::records {
namespace {

namespace json = common::json;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// ---- ProxyArgs ------------------------------------------------------------------------

ProxyArgs full_proxy() {
    ProxyArgs a;
    a.target = "deploy@build-host";
    a.listen = addr("[::1]:1081");
    a.tcp_target = TcpTarget{"db.internal", 5432};
    a.ssh_args = {"-F", "cfg", "-p", "2222"};
    a.ssh_command = "ssh -v";
    a.user = "ops";
    a.port = 65535;
    a.identity = {"/keys/a", "/keys/b c"};
    a.config = "/etc/ssh/cfg";
    a.known_hosts = "~/.ssh/kh";
    a.accept_new = true;
    a.insecure_ignore_host_key = true;
    a.jump = {"j1,j2", "u@j3:22"};
    a.remote_path = "/opt/bin/kestovarn";
    a.remote_bin = "/tmp/kestovarn";
    a.deploy = DeployPolicy::Never;
    a.remote_os = RemotePlatform::Windows;
    a.remote_transport = TransportMode::DirectTcp;
    a.remote_tcp = addr("10.0.0.1:19080");
    a.remote_control = addr("10.0.0.1:19081");
    a.remote_quic = addr("10.0.0.1:19443");
    a.allow_plain_tcp = true;
    a.remote_tls = addr("[2001:db8::1]:443");
    a.remote_ca = "/ca.pem";
    a.remote_name = "peer.example";
    a.remote_client_cert = "/c.pem";
    a.remote_client_key = "/k.pem";
    a.remote_token = "t0k3n";
    a.egress_proxy = "http://127.0.0.1:3128";
    a.reconnect_delay_secs = 0;
    a.reconnect_max_delay_secs = 18446744073709551615ULL;
    a.connect_timeout_secs = 7;
    a.transport_pool_size = 4;
    a.pool_policy = "auto";
    a.workload_hint = WorkloadHint::Mixed;
    a.quic_max_bidi_streams = 0;
    a.quic_stream_receive_window = 1;
    a.quic_receive_window = 4294967295u;
    a.quic_keep_alive_interval_secs = 3;
    a.quic_idle_timeout_secs = 9;
    a.ssh_session_pool_size = 2;
    a.ssh_session_pool_source = "profile";
    a.ssh_session_pool_reason = "r1";
    a.ssh_session_pool_warning = "w";
    a.transport_pool_source = "cli";
    a.transport_pool_reason = "r2";
    a.transport_selection_source = "s";
    a.transport_selection_reason = "r3";
    a.preflight_recommended_fallback = "ssh-native";
    a.preflight_selected_reason = "r4";
    a.preflight_repair_hint = "h";
    a.preflight_candidate_failures = {nlohmann::json{{"protocol", "quic"}, {"reachable", false}}, nullptr, 3};
    a.no_reconnect = true;
    a.control_listen = addr("127.0.0.1:0");
    return a;
}

ProxyArgs minimal_proxy() {
    ProxyArgs a;
    a.target = "h";
    return a;
}

constexpr std::string_view proxy_required = R"("target":"h","listen":"127.0.0.1:1080","accept_new":false,)"
                                            R"("deploy":"auto","remote_os":"auto","remote_transport":"auto",)"
                                            R"("remote_tcp":"127.0.0.1:19080","remote_control":"127.0.0.1:19081",)"
                                            R"("remote_name":"localhost","reconnect_delay_secs":5,)"
                                            R"("reconnect_max_delay_secs":60,"connect_timeout_secs":30,)"
                                            R"("transport_pool_size":1,"no_reconnect":false)";

ProxyArgs proxy_from_text(std::string_view text) {
    json::TextReader r(text);
    auto a = ProxyArgs::from_json_text(r);
    r.end();
    return a;
}
ProxyArgs proxy_from_value(std::string_view text) { return *ProxyArgs::from_value(nlohmann::json::parse(text)); }
ProxyArgs proxy_from_buffered(std::string_view text) { return ProxyArgs::from_buffered(json::parse_buffered(text)); }

TEST(ProxyArgsRoundTrip, EveryWriterReadsBackThroughEveryReader) {
    for (const auto& record : {full_proxy(), minimal_proxy()}) {
        const std::vector<std::string> written{serialize_proxy_args(record).dump(),
                                               proxy_args_text_object(record).dump()};
        for (const auto& text : written) {
            EXPECT_EQ(proxy_from_text(text), record) << text;
            EXPECT_EQ(proxy_from_value(text), record) << text;
            EXPECT_EQ(proxy_from_buffered(text), record) << text;
        }
        EXPECT_EQ(ProxyArgs::from_value(serialize_proxy_args(record)), record);
    }
}

TEST(ProxyArgsWriters, KeyOrderAndOmittedPreflightMembers) {
    const auto minimal = serialize_proxy_args(minimal_proxy());
    EXPECT_EQ(minimal.size(), 50u);
    EXPECT_EQ(minimal.begin().key(), "accept_new");
    EXPECT_EQ((--minimal.end()).key(), "workload_hint");
    EXPECT_FALSE(minimal.contains("preflight_repair_hint"));
    EXPECT_TRUE(minimal["ssh_command"].is_null());
    EXPECT_EQ(serialize_proxy_args(full_proxy()).size(), 54u);
    const auto text = proxy_args_text_object(minimal_proxy());
    EXPECT_EQ(text.begin().key(), "target");
    EXPECT_EQ((--text.end()).key(), "control_listen");
    EXPECT_EQ(serialize_proxy_args(full_proxy())["remote_transport"], "plain-tcp");
    EXPECT_EQ(serialize_proxy_args(full_proxy())["remote_tls"], "[2001:db8::1]:443");
}

TEST(ProxyArgsWriters, PathThatIsNotUtf8FailsTheWholeRecord) {
    auto a = minimal_proxy();
    a.remote_client_key = std::filesystem::path("/k\xff");
    EXPECT_EQ(error_of([&] { serialize_proxy_args(a); }), "path contains invalid UTF-8 characters");
    a.remote_client_key.reset();
    a.remote_path = "/not\xff/a/local/path";  // remote text, never checked as a local path
    EXPECT_NO_THROW(serialize_proxy_args(a));
}

TEST(ProxyArgsReaders, RequiredKeysOnlyGiveTheDefaults) {
    const auto a = proxy_from_text("{" + std::string(proxy_required) + "}");
    EXPECT_EQ(a, minimal_proxy());
    EXPECT_EQ(a.quic_options(), common::QuicTransportOptions{});
    const auto nulls = proxy_from_value("{" + std::string(proxy_required) +
                                        R"(,"tcp_target":null,"port":null,"workload_hint":null,)"
                                        R"("ssh_session_pool_size":null,"preflight_repair_hint":null})");
    EXPECT_EQ(nulls, minimal_proxy());
}

struct ErrorCase {
    std::string text;
    std::string message;
};

TEST(ProxyArgsReaders, ErrorsNameTheFieldAndPosition) {
    const std::string req(proxy_required);
    auto without = [&](std::string_view key) {
        std::string t = "{" + req + "}";
        const auto at = t.find("\"" + std::string(key) + "\"");
        auto end = t.find(',', at);
        if (end == std::string::npos) end = t.size() - 1;
        else ++end;
        t.erase(at, end - at);
        if (t[t.size() - 2] == ',') t.erase(t.size() - 2, 1);
        return t;
    };
    auto replace = [&](std::string_view key, std::string_view value) {
        auto t = without(key);
        t.insert(t.size() - 1, ",\"" + std::string(key) + "\":" + std::string(value));
        return t;
    };
    const std::vector<ErrorCase> value_cases{
        {"{}", "missing field `target`"},
        {R"({"target":"h"})", "missing field `listen`"},
        {without("remote_name"), "missing field `remote_name`"},
        {without("no_reconnect"), "missing field `no_reconnect`"},
        {without("deploy"), "missing field `deploy`"},
        {R"({"Target":"h","remote-tcp":1})", "missing field `target`"},
        {"{" + req + R"(,"ssh_args":null})", "invalid type: null, expected a sequence"},
        {"{" + req + R"(,"allow_plain_tcp":null})", "invalid type: null, expected a boolean"},
        {"{" + req + R"(,"quic_max_bidi_streams":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"{" + req + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
        {"{" + req + R"(,"remote_quic":"localhost:443"})", "invalid socket address syntax"},
        {"{" + req + R"(,"control_listen":19081})", "invalid type: integer `19081`, expected socket address"},
        {replace("remote_transport", R"("SSH_NATIVE")"),
         "unknown variant `SSH_NATIVE`, expected one of `Auto`, `auto`, `SshNative`, `ssh-native`, `ssh_native`, "
         "`QuicNative`, `native-quic`, `quic-native`, `quic_native`, `Quic`, `quic`, `TlsTcp`, `tls`, `tls-tcp`, "
         "`tls_tcp`, `DirectTcp`, `PlainTcp`, `direct_tcp`, `plain-tcp`, `plain_tcp`, `Exec`, `exec`, `Tcp`, `tcp`"},
        {replace("deploy", R"("sometimes")"),
         "unknown variant `sometimes`, expected one of `Auto`, `auto`, `Always`, `always`, `Never`, `never`"},
        {"{" + req + R"(,"tcp_target":{"port":1}})", "missing field `host`"},
        {"{" + req + R"(,"tcp_target":{"host":"h","port":70000}})", "invalid value: integer `70000`, expected u16"},
        {"{" + req + R"(,"tcp_target":["h"]})", "invalid length 1, expected struct TcpTarget with 2 elements"},
        {"{" + req + R"(,"tcp_target":"h:1"})", "invalid type: string \"h:1\", expected struct TcpTarget"},
        {R"("h")", "invalid type: string \"h\", expected struct ProxyArgs"},
        {"[1,2,3,4]", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : value_cases) {
        EXPECT_EQ(error_of([&] { proxy_from_value(c.text); }), c.message) << c.text;
        EXPECT_EQ(error_of([&] { proxy_from_buffered(c.text); }), c.message) << c.text;
        const auto text_error = error_of([&] { proxy_from_text(c.text); });
        EXPECT_EQ(text_error.substr(0, c.message.size()), c.message) << c.text;
        EXPECT_NE(text_error.find(" at line 1 column "), std::string::npos) << text_error;
    }
    EXPECT_EQ(error_of([&] { proxy_from_text(R"({"target":"a","target":"b"})"); }),
              "duplicate field `target` at line 1 column 22");
    const auto long_target = "{" + req + R"(,"tcp_target":["h",1,2]})";
    EXPECT_EQ(error_of([&] { proxy_from_value(long_target); }), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(error_of([&] { proxy_from_text(long_target); }).substr(0, 20), "trailing characters ");
    EXPECT_EQ(error_of([&] { proxy_from_buffered(R"({"target":"a","target":"a"})"); }), "duplicate field `target`");
    EXPECT_EQ(error_of([&] { proxy_from_text(R"(  {"target":5})"); }),
              "invalid type: integer `5`, expected a string at line 1 column 13");
    EXPECT_EQ(error_of([&] { ProxyArgs::from_buffered(json::Buffered{}); }),
              "invalid type: null, expected struct ProxyArgs");
    EXPECT_EQ(ProxyArgs::from_value(nullptr), std::nullopt);
    // The buffered form of a stored route also takes {"word": {}}; a parsed value does not.
    const auto unit_map = replace("deploy", R"({"never":{}})");
    EXPECT_EQ(proxy_from_buffered(unit_map).deploy, DeployPolicy::Never);
    EXPECT_EQ(error_of([&] { proxy_from_value(unit_map); }), "invalid type: map, expected unit");
    EXPECT_EQ(proxy_from_text(replace("deploy", R"({"never":null})")).deploy, DeployPolicy::Never);
}

// The array form: element i is field i; some positions have defaults when missing.
nlohmann::json proxy_array(std::size_t n) {
    const auto text = proxy_args_text_object(full_proxy());
    auto out = nlohmann::json::array();
    for (const auto& [k, v] : text.items()) out.push_back(nlohmann::json::parse(v.dump()));
    // The full record writes all 54 members, in order.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    return out;
}

TEST(ProxyArgsReaders, ArrayFormLengths) {
    EXPECT_EQ(ProxyArgs::from_value(proxy_array(54)), full_proxy());
    EXPECT_EQ(proxy_from_text(proxy_array(54).dump()), full_proxy());
    const std::vector<std::pair<std::size_t, std::size_t>> short_cases{{53, 53}, {4, 4}, {11, 13}, {40, 52}};
    for (const auto& [length, position] : short_cases) {
        const std::string msg =
            "invalid length " + std::to_string(position) + ", expected struct ProxyArgs with 54 elements";
        EXPECT_EQ(error_of([&] { ProxyArgs::from_value(proxy_array(length)); }), msg) << length;
    }
    auto long_array = proxy_array(54);
    long_array.push_back(1);
    EXPECT_EQ(error_of([&] { ProxyArgs::from_value(long_array); }), "invalid length 55, expected fewer elements in array");
    EXPECT_EQ(error_of([&] { proxy_from_text(long_array.dump()); }).substr(0, 19), "trailing characters");
}

// ---- RouteArgs ------------------------------------------------------------------------

RouteArgs full_route() {
    RouteArgs a;
    a.target = "box";
    a.direction = RouteDirection::RemoteUsesLocal;
    a.connect_mode = ConnectMode::ReverseLink;
    a.listen_port = 18080;
    a.bind = *IpAddr::parse("::1");
    a.tcp_target = TcpTarget{"h", 0};
    a.endpoint = "unix:///run/kestovarn.sock";
    a.token = "tok";
    a.ssh_args = {"-v"};
    a.user = "u";
    a.port = 22;
    a.identity = {"/id"};
    a.config = "/c";
    a.known_hosts = "/k";
    a.accept_new = true;
    a.insecure_ignore_host_key = true;
    a.jump = {"j"};
    a.remote_path = "/r";
    a.remote_bin = "/b";
    a.deploy = DeployPolicy::Always;
    a.remote_os = RemotePlatform::Unix;
    a.remote_transport = TransportMode::QuicNative;
    a.remote_tcp = addr("[::1]:19080");
    a.remote_control = addr("127.0.0.1:19081");
    a.remote_quic = addr("127.0.0.1:1");
    a.remote_tls = addr("127.0.0.1:2");
    a.remote_ca = "/ca";
    a.remote_name = "n";
    a.remote_token = "rt";
    a.egress_proxy = "socks5h://x";
    a.reconnect_delay_secs = 1;
    a.reconnect_max_delay_secs = 2;
    a.connect_timeout_secs = 3;
    a.quic_max_bidi_streams = 4;
    a.quic_stream_receive_window = 5;
    a.quic_receive_window = 6;
    a.quic_keep_alive_interval_secs = 7;
    a.quic_idle_timeout_secs = 8;
    a.transport_pool_size = 9;
    a.workload_hint = WorkloadHint::Large;
    a.ssh_session_pool_size = 10;
    a.no_reconnect = true;
    a.local_peer = addr("192.0.2.1:5");
    a.allow_plain_tcp = true;
    a.id = "v3-box";
    a.volatile_ = true;
    a.dry_run = true;
    a.explain = true;
    a.json = true;
    return a;
}

RouteArgs minimal_route() {
    RouteArgs a;
    a.target = "box";
    a.bind = *IpAddr::parse("127.0.0.1");
    a.endpoint = "tcp://127.0.0.1:1";
    a.remote_name = "localhost";
    return a;
}

std::optional<RouteArgs> route_from_text(std::string_view text) {
    json::TextReader r(text);
    auto a = RouteArgs::from_json_text(r);
    r.end();
    return a;
}

TEST(RouteArgsRoundTrip, EveryWriterReadsBackThroughEveryReader) {
    for (const auto& record : {full_route(), minimal_route()}) {
        for (const auto& text : {route_args_value(record).dump(), route_args_text_object(record).dump()}) {
            EXPECT_EQ(route_from_text(text), record) << text;
            EXPECT_EQ(RouteArgs::from_value(nlohmann::json::parse(text)), record) << text;
        }
    }
    const auto text = route_args_text_object(minimal_route());
    EXPECT_EQ(text.size(), 49u);
    EXPECT_EQ(text.begin().key(), "target");
    EXPECT_EQ((--text.end()).key(), "json");
    const auto value = route_args_value(minimal_route());
    EXPECT_EQ(value.begin().key(), "accept_new");
    EXPECT_EQ((--value.end()).key(), "workload_hint");
    EXPECT_EQ(value["bind"], "127.0.0.1");
    EXPECT_TRUE(value["token"].is_null());
}

TEST(RouteArgsReaders, RequiredFieldsAndArrayForm) {
    auto obj = route_args_value(minimal_route());
    for (const char* k : {"no_reconnect", "explain", "json", "token", "tcp_target", "ssh_session_pool_size"}) obj.erase(k);
    EXPECT_EQ(RouteArgs::from_value(obj), minimal_route());
    obj.erase("remote_name");
    obj.erase("dry_run");
    EXPECT_EQ(error_of([&] { RouteArgs::from_value(obj); }), "missing field `remote_name`");
    EXPECT_EQ(error_of([&] { route_from_text("{}"); }), "missing field `target` at line 1 column 2");
    EXPECT_EQ(route_from_text(" null"), std::nullopt);

    auto arr = nlohmann::json::array();
    const auto ordered = route_args_text_object(full_route());
    for (const auto& [k, v] : ordered.items()) arr.push_back(nlohmann::json::parse(v.dump()));
    auto cut = [&](std::size_t n) { return nlohmann::json(std::vector<nlohmann::json>(arr.begin(), arr.begin() + n)); };
    auto with_defaults = full_route();
    with_defaults.explain = with_defaults.json = false;
    EXPECT_EQ(RouteArgs::from_value(cut(47)), with_defaults);
    EXPECT_EQ(error_of([&] { RouteArgs::from_value(cut(46)); }),
              "invalid length 46, expected struct RouteArgs with 49 elements");
    EXPECT_EQ(error_of([&] { RouteArgs::from_value(cut(41)); }),
              "invalid length 42, expected struct RouteArgs with 49 elements");

    const std::vector<ErrorCase> cases{
        {R"({"target":"a","target":5})", "duplicate field `target` at line 1 column 22"},
        {R"({"target":"a","bind":"localhost"})", "invalid IP address syntax at line 1 column 32"},
        {R"({"target":"a","port":"18080"})", "invalid type: string \"18080\", expected u16 at line 1 column 28"},
        {R"({"target":"a","direction":"up"})",
         "unknown variant `up`, expected `local-uses-remote` or `remote-uses-local` at line 1 column 30"},
        {R"({"target":"a","connect_mode":"Auto"})",
         "unknown variant `Auto`, expected one of `auto`, `direct`, `reverse-link` at line 1 column 35"},
        {R"({"target":"a","explain":null})", "invalid type: null, expected a boolean at line 1 column 28"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { route_from_text(c.text); }), c.message) << c.text;
}

// ---- ReverseTaskArgs ------------------------------------------------------------------

ReverseTaskArgs full_reverse() {
    ReverseTaskArgs a;
    a.target = "t";
    a.remote_listen = addr("[::1]:1080");
    a.tcp_target = TcpTarget{"x", 443};
    a.ssh_args = {"-4"};
    a.user = "u";
    a.port = 0;
    a.identity = {"/i"};
    a.config = "/c";
    a.known_hosts = "/k";
    a.accept_new = true;
    a.insecure_ignore_host_key = true;
    a.jump = {"a", "b"};
    a.remote_path = "/r";
    a.remote_bin = "/b";
    a.deploy = DeployPolicy::Never;
    a.remote_os = RemotePlatform::Windows;
    a.egress_proxy = "http://p";
    a.reconnect_delay_secs = 1;
    a.reconnect_max_delay_secs = 0;
    a.connect_timeout_secs = 0;
    a.transport_pool_source = "fixed";
    a.transport_pool_reason = "one link";
    a.no_reconnect = true;
    return a;
}

TEST(ReverseTaskArgsRoundTrip, EveryWriterReadsBackThroughEveryReader) {
    ReverseTaskArgs minimal;
    minimal.target = "t";
    for (const auto& record : {full_reverse(), minimal}) {
        for (const auto& text :
             {serialize_reverse_task_args(record).dump(), reverse_task_args_text_object(record).dump()}) {
            json::TextReader r(text);
            EXPECT_EQ(ReverseTaskArgs::from_json_text(r), record) << text;
            EXPECT_EQ(ReverseTaskArgs::from_value(nlohmann::json::parse(text)), record) << text;
            EXPECT_EQ(ReverseTaskArgs::from_buffered(json::parse_buffered(text)), record) << text;
        }
    }
    const auto value = serialize_reverse_task_args(minimal);
    EXPECT_EQ(value.size(), 23u);
    EXPECT_EQ(value.begin().key(), "accept_new");
    EXPECT_EQ((--value.end()).key(), "user");
    int nulls = 0;
    for (const auto& v : value) nulls += v.is_null();
    EXPECT_EQ(nulls, 10);
    EXPECT_EQ(*ReverseTaskArgs::from_value(nlohmann::json{{"target", "t"}}), minimal);
    EXPECT_EQ(minimal.remote_listen.to_string(), "127.0.0.1:1080");
}

TEST(ReverseTaskArgsReaders, ArrayFormAndErrors) {
    auto arr = nlohmann::json::array();
    const auto ordered = reverse_task_args_text_object(full_reverse());
    for (const auto& [k, v] : ordered.items()) {
        arr.push_back(nlohmann::json::parse(v.dump()));
    }
    auto cut = [&](std::size_t n) { return nlohmann::json(std::vector<nlohmann::json>(arr.begin(), arr.begin() + n)); };
    const std::string expected = ", expected struct ReverseTaskArgs with 23 elements";
    EXPECT_EQ(error_of([&] { ReverseTaskArgs::from_value(cut(1)); }), "invalid length 2" + expected);
    EXPECT_EQ(error_of([&] { ReverseTaskArgs::from_value(cut(16)); }), "invalid length 16" + expected);
    auto from17 = ReverseTaskArgs::from_value(cut(17));
    ASSERT_TRUE(from17);
    EXPECT_EQ(from17->connect_timeout_secs, 30u);
    EXPECT_FALSE(from17->no_reconnect);
    auto long_array = arr;
    long_array.push_back(0);
    EXPECT_EQ(error_of([&] { ReverseTaskArgs::from_value(long_array); }),
              "invalid length 24, expected fewer elements in array");
    EXPECT_EQ(error_of([&] { ReverseTaskArgs::from_buffered(json::parse_buffered("null")); }),
              "invalid type: null, expected struct ReverseTaskArgs");
    EXPECT_EQ(error_of([&] { ReverseTaskArgs::from_value(nlohmann::json{{"Target", "t"}}); }), "missing field `target`");
    EXPECT_EQ(error_of([&] { ReverseTaskArgs::from_value(nlohmann::json{{"target", "t"}, {"accept_new", "true"}}); }),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(ReverseTaskArgs::visit_field("target"), 0u);
    EXPECT_EQ(ReverseTaskArgs::visit_field("no_reconnect"), 22u);
    EXPECT_EQ(ReverseTaskArgs::visit_field("transport_pool_size"), 23u);
}

// ---- PeerBootstrapArgs ----------------------------------------------------------------

PeerBootstrapArgs minimal_bootstrap() {
    PeerBootstrapArgs a;
    a.target = "peer";
    a.remote_tcp = addr("127.0.0.1:19080");
    a.remote_control = addr("[::1]:19081");
    return a;
}

TEST(PeerBootstrapArgsRoundTrip, EveryWriterReadsBackThroughEveryReader) {
    auto full = minimal_bootstrap();
    full.alias = "p";
    full.force = true;
    full.ssh_args = {"-i", "k"};
    full.user = "u";
    full.port = 65535;
    full.identity = {"/i"};
    full.config = "/c";
    full.known_hosts = "/k";
    full.accept_new = full.insecure_ignore_host_key = true;
    full.jump = {"j"};
    full.remote_path = "/r";
    full.remote_bin = "/b";
    full.remote_os = RemotePlatform::Unix;
    full.remote_token = "tok";
    for (const auto& record : {full, minimal_bootstrap()}) {
        for (const auto& text :
             {peer_bootstrap_args_value(record).dump(), peer_bootstrap_args_text_object(record).dump()}) {
            json::TextReader r(text);
            EXPECT_EQ(PeerBootstrapArgs::from_json_text(r), record) << text;
            EXPECT_EQ(PeerBootstrapArgs::from_value(nlohmann::json::parse(text)), record) << text;
        }
    }
    auto bad = minimal_bootstrap();
    bad.identity = {std::filesystem::path("/\xc3")};
    EXPECT_EQ(error_of([&] { peer_bootstrap_args_value(bad); }), "path contains invalid UTF-8 characters");
}

TEST(PeerBootstrapArgsReaders, MissingFieldsInOrderAndArrayLength) {
    nlohmann::json obj = nlohmann::json::object();
    const std::vector<std::pair<const char*, nlohmann::json>> steps{
        {"target", "peer"}, {"force", false}, {"ssh_args", nlohmann::json::array()},
        {"identity", nlohmann::json::array()}, {"accept_new", false}, {"insecure_ignore_host_key", false},
        {"jump", nlohmann::json::array()}, {"remote_os", "auto"}, {"remote_tcp", "127.0.0.1:19080"},
        {"remote_control", "[::1]:19081"}};
    for (const auto& [key, value] : steps) {
        EXPECT_EQ(error_of([&] { PeerBootstrapArgs::from_value(obj); }), "missing field `" + std::string(key) + "`");
        obj[key] = value;
    }
    obj["remote-tcp"] = "x";
    obj["remote_quic"] = nlohmann::json{{"nested", {1, 2}}};
    obj["alias"] = nullptr;
    EXPECT_EQ(PeerBootstrapArgs::from_value(obj), minimal_bootstrap());
    obj["port"] = -1;
    EXPECT_EQ(error_of([&] { PeerBootstrapArgs::from_value(obj); }), "invalid value: integer `-1`, expected u16");
    obj["port"] = nullptr;
    obj["remote_tcp"] = "localhost:19080";
    EXPECT_EQ(error_of([&] { PeerBootstrapArgs::from_value(obj); }), "invalid socket address syntax");
    EXPECT_EQ(error_of([&] { PeerBootstrapArgs::from_value(true); }),
              "invalid type: boolean `true`, expected struct PeerBootstrapArgs");
    auto arr = nlohmann::json::array();
    const auto ordered = peer_bootstrap_args_text_object(minimal_bootstrap());
    for (const auto& [k, v] : ordered.items()) {
        arr.push_back(nlohmann::json::parse(v.dump()));
    }
    EXPECT_EQ(PeerBootstrapArgs::from_value(arr), minimal_bootstrap());
    arr.erase(arr.end() - 1);
    EXPECT_EQ(error_of([&] { PeerBootstrapArgs::from_value(arr); }),
              "invalid length 17, expected struct PeerBootstrapArgs with 18 elements");
    EXPECT_EQ(error_of([&] {
                  json::TextReader r(R"({"target":"a","force":true,"force":true})");
                  PeerBootstrapArgs::from_json_text(r);
              }),
              "duplicate field `force` at line 1 column 34");
}

TEST(SharedWords, SpellingsReadTheSameVariant) {
    auto word = [](const json::WordTable& t, std::string_view w) {
        nlohmann::json v = std::string(w);
        json::ValueInput in(v);
        return in.word(t);
    };
    EXPECT_EQ(word(transport_mode_words(), "ssh_native"), word(transport_mode_words(), "SshNative"));
    EXPECT_EQ(word(transport_mode_words(), "native-quic"), 2u);
    EXPECT_EQ(word(transport_mode_words(), "DirectTcp"), 5u);
    EXPECT_EQ(error_of([&] { word(transport_mode_words(), "direct-tcp"); }).substr(0, 27), "unknown variant `direct-tcp");
    EXPECT_EQ(error_of([&] { word(transport_mode_words(), "Tls"); }).substr(0, 20), "unknown variant `Tls");
    EXPECT_EQ(word(remote_platform_words(), "Auto"), 0u);
    EXPECT_EQ(error_of([&] { word(workload_hint_words(), "Auto"); }),
              "unknown variant `Auto`, expected one of `large`, `concurrent`, `mixed`");
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(word(transport_mode_words(), word_of(static_cast<TransportMode>(i))), i);
    }
}

}  // namespace
}  // namespace kestovarn::records
