// The pure derivations of a proxy session spec: candidate ports, conflict and intent error
// classes, the URL checks, the session spec equality and the remote-setup states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "session/spec.hpp"

namespace kestovarn::session {
namespace {

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

ProxySessionSpec spec_from(const nlohmann::json& j) { return *ProxySessionSpec::from_value(j); }

nlohmann::json base_spec() {
    return {{"target", "devbox"},
            {"local_proxy", "http://127.0.0.1:3128"},
            {"remote_bind", "127.0.0.1"},
            {"remote_port_policy", {{"preferred", 19080}, {"auto_pick", true}, {"range_size", 20}}},
            {"connect_mode", "reverse-link"},
            {"apply_policy", nlohmann::json::object()}};
}

TEST(SessionSpec, CandidatePorts) {
    struct Case {
        daemon::RemotePortPolicy policy;
        std::vector<std::uint16_t> first_last;
        std::size_t count;
    } cases[] = {
        {{19080, false, 20}, {19080, 19080}, 1}, {{19080, true, 20}, {19080, 19099}, 20},
        {{19080, true, 0}, {19080, 19080}, 1},   {{19080, true, 1}, {19080, 19080}, 1},
        {{65530, true, 20}, {65530, 65535}, 6},
    };
    for (const auto& c : cases) {
        auto ports = remote_port_candidates(c.policy);
        ASSERT_EQ(ports.size(), c.count);
        EXPECT_EQ(ports.front(), c.first_last[0]);
        EXPECT_EQ(ports.back(), c.first_last[1]);
    }
}

// A port is taken when the failure's error carried the class that says so, whatever its text.
TEST(SessionSpec, FailureClasses) {
    using common::FailureClass;
    struct Case {
        const char* code;
        std::optional<FailureClass> cause;
        bool conflict;
    } cases[] = {
        {"route_failed", FailureClass::bind_failed, true},  // the route's listener could not bind
        {"route_failed", std::nullopt, false},               // e.g. connection refused
        {"route_failed", FailureClass::route_spec_differs, false},
        {"route_start_failed", FailureClass::bind_failed, false},  // the trial bind of a forward route
        {"remote_port_conflict", std::nullopt, true},
        // The route registry's own listener conflict: another route of the host has the port.
        {"route_start_failed", FailureClass::listener_owned, true},
        {"route_start_failed", std::nullopt, false},  // a remote node's answer carries no class
        {"ssh_auth_failed", FailureClass::listener_owned, false},
        {"route_ready_timeout", FailureClass::bind_failed, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_port_conflict_error(c.code, c.cause), c.conflict)
            << c.code << " " << (c.cause ? static_cast<int>(*c.cause) : -1);
}

TEST(SessionSpec, LocalProxyUrlCheck) {
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"127.0.0.1:3128", "local proxy URL must include a scheme"},
        {"https://127.0.0.1:3128", "unsupported local proxy scheme https; use http:// or socks5h://"},
        {"socks5://127.0.0.1:1080", ""},
        {"socks5h://127.0.0.1:1080", ""},
        {"http://user@:8080", ""},
        {"http://", "local proxy URL is missing a host"},
        {"http://user@/", "local proxy URL is missing a host"},
        {"http://127.0.0.1:65536", "local proxy URL has an invalid port"},
        {"http://127.0.0.1:", "local proxy URL has an invalid port"},
        {"http://127.0.0.1:+", "local proxy URL has an invalid port"},
        {"http://127.0.0.1:80a", "local proxy URL has an invalid port"},
        {"http://127.0.0.1:+80", ""},
        {"http://127.0.0.1:000080", ""},
        {"http://127.0.0.1:0065536", "local proxy URL has an invalid port"},
        {"http://[::1]:0", ""},
        {"http://::1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { validate_local_proxy_url(c.url); }), c.error) << c.url;
}

TEST(SessionSpec, RemoteProxyUrlCheck) {
    struct Case {
        const char* url;
        const char* result_or_error;
    } cases[] = {
        {"127.0.0.1:19080", "remote proxy URL must include a scheme"},
        {"http://[::1", "remote proxy URL has an invalid IPv6 host"},
        {"http://[::1]", "remote proxy URL is missing a port"},
        {"http://127.0.0.1", "remote proxy URL is missing a port"},
        {"http://devbox:19080", "remote proxy URL host must be an IP address"},
        {"http://127.0.0.1:x", "remote proxy URL port is invalid"},
        {"http://u:p@127.0.0.1:+19080/x", "127.0.0.1:19080"},
        {"socks5h://[::1]:0", "[::1]:0"},
        {"http://127.0.0.1:+0019080", "127.0.0.1:19080"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = validate_remote_proxy_url(c.url).to_string();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result_or_error) << c.url;
    }
}

TEST(SessionSpec, PortOfTheRemoteProxyUrl) {
    struct Case {
        const char* url;
        std::uint16_t port;
    } cases[] = {{"http://127.0.0.1:19090", 19090}, {"http://[::1]:19091/", 19091}, {"http://u@127.0.0.1:19092/p", 19092},
                 {"http://127.0.0.1", 19080},       {"127.0.0.1:19093", 19080},     {"http://127.0.0.1:70000", 19080},
                 {"http://127.0.0.1:abc", 19080},   {"http://127.0.0.1:0019094", 19094}};
    for (const auto& c : cases) EXPECT_EQ(proxy_url_port(c.url, 19080), c.port) << c.url;
}

TEST(SessionSpec, RemoteUrlsCarryNoCredentialsAndBracketIpv6) {
    auto j = base_spec();
    j["local_proxy"] = "http://user:secret@127.0.0.1:3128/";
    EXPECT_EQ(daemon::proxy_session_remote_url(spec_from(j)), "http://127.0.0.1:19080/");
    j["local_proxy"] = "socks5h://127.0.0.1:1080";
    j["remote_bind"] = "::1";
    EXPECT_EQ(daemon::proxy_session_remote_url(spec_from(j)), "socks5h://[::1]:19080");
    j["local_proxy"] = "127.0.0.1:3128";
    j["remote_bind"] = "127.0.0.1";
    EXPECT_EQ(daemon::proxy_session_remote_url(spec_from(j)), "http://127.0.0.1:19080");
    EXPECT_EQ(without_userinfo("http://a:b@h:1/x@y"), "http://h:1/x@y");
}

TEST(SessionSpec, Equality) {
    const auto requested = spec_from(base_spec());
    auto stored = with_preferred_remote_port(requested, 19083);
    stored.connect_mode = records::ConnectMode::ReverseLink;
    EXPECT_TRUE(proxy_session_spec_equal(stored, requested));

    auto no_pick = requested;
    no_pick.remote_port_policy.auto_pick = false;
    EXPECT_FALSE(proxy_session_spec_equal(stored, no_pick));

    auto other_range = requested;
    other_range.remote_port_policy.range_size = 3;
    EXPECT_TRUE(proxy_session_spec_equal(requested, other_range));

    auto with_ssh = base_spec();
    with_ssh["ssh"] = {{"user", "dev"}, {"identity", {"/a"}}};
    auto other_identity = with_ssh;
    other_identity["ssh"]["identity"] = {"/b"};
    EXPECT_TRUE(proxy_session_spec_equal(spec_from(with_ssh), spec_from(other_identity)));
    other_identity["ssh"]["user"] = "root";
    EXPECT_FALSE(proxy_session_spec_equal(spec_from(with_ssh), spec_from(other_identity)));

    auto other_paths = base_spec();
    other_paths["workspace_paths"] = {"/w"};
    EXPECT_FALSE(proxy_session_spec_equal(requested, spec_from(other_paths)));
}

TEST(SessionSpec, SpecValueWritesWhatIsSet) {
    auto v = proxy_session_spec_value(spec_from(base_spec()));
    EXPECT_FALSE(v.contains("workspace_id"));
    EXPECT_FALSE(v.contains("ssh"));
    EXPECT_FALSE(v.contains("workspace_paths"));
    EXPECT_EQ(v["apply_policy"].size(), 12u);
    EXPECT_EQ(v["remote_port_policy"]["range_size"], 20);
    EXPECT_EQ(*ProxySessionSpec::from_value(v), spec_from(base_spec()));
}

TEST(SessionSpec, RemoteSetupStates) {
    auto applied = remote_setup_applied_status("h1", "h2", "http://127.0.0.1:19080", false);
    EXPECT_EQ(applied.applied_hash, "h2");
    EXPECT_EQ(applied.last_hash, "h2");
    EXPECT_FALSE(daemon::to_json_value(applied).contains("verified"));
    EXPECT_EQ(daemon::to_json_value(remote_setup_applied_status(std::nullopt, "h", "u", true))["verified"], true);
    EXPECT_EQ(remote_setup_running_status(std::nullopt, "u").next_action, "wait_for_remote_setup");
    auto failed = remote_setup_failed_status("boom", std::nullopt, "u");
    EXPECT_EQ(failed.next_action, "rerun_apply_remote_settings");
    EXPECT_EQ(failed.last_error, "boom");
}

}  // namespace
}  // namespace kestovarn::session
