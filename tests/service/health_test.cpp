#include "service/health.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kestovarn::service {
namespace {

using nlohmann::json;

TEST(RouteStoreCheck, JudgesVersionRoutesAndDuplicates) {
    struct Case {
        const char* name;
        json document;
        bool ok;
        json version, routes, duplicates;
    };
    const Case cases[] = {
        {"current and empty", json{{"version", 1}, {"routes", json::array()}}, true, 1, 0, json::array()},
        {"newer version", json{{"version", 2}, {"routes", json::array()}}, false, 2, 0, json::array()},
        {"no version", json{{"routes", json::array()}}, false, nullptr, 0, json::array()},
        {"negative version", json{{"version", -1}, {"routes", json::array()}}, false, nullptr, 0, json::array()},
        {"fractional version", json{{"version", 1.5}, {"routes", json::array()}}, false, nullptr, 0, json::array()},
        {"an array", json::array(), false, nullptr, nullptr, json::array()},
        {"routes not an array", json{{"version", 1}, {"routes", "x"}}, false, 1, nullptr, json::array()},
        {"duplicates once each, in order",
         json{{"version", 1},
              {"routes", {{{"id", "a"}}, {{"id", "b"}}, {{"id", "a"}}, {{"id", "a"}}, {{"id", "b"}}, {{"id", 7}}, json::object()}}},
         false, 1, 7, json{"a", "b"}},
    };
    for (const auto& c : cases) {
        auto item = route_store_health_check({"/r.json", 1, route_state::Loaded{c.document}});
        EXPECT_EQ(item["ok"], c.ok) << c.name;
        EXPECT_EQ(item["version"], c.version) << c.name;
        EXPECT_EQ(item["routes"], c.routes) << c.name;
        EXPECT_EQ(item["duplicate_ids"], c.duplicates) << c.name;
        EXPECT_EQ(item["next_action"], c.ok ? "none" : "repair-route-store") << c.name;
    }
    auto missing = route_store_health_check({"/r.json", 1, route_state::Missing{}});
    EXPECT_EQ(missing, (json{{"path", "/r.json"}, {"ok", true}, {"exists", false}, {"routes", 0},
                             {"message", "route store does not exist yet"}, {"next_action", "none"},
                             {"repair_action", nullptr}}));
}

TEST(ListenerCheck, ShapesEachKindOfListener) {
    auto control_bad = listener_health_check(listener::ControlEndpoint{"x", std::string("unix"), std::string("bad")});
    EXPECT_EQ(control_bad["ok"], false);
    EXPECT_EQ(control_bad["error"], "bad");
    EXPECT_FALSE(control_bad.contains("kind"));
    EXPECT_EQ(listener_health_check(listener::ControlEndpoint{"x", std::nullopt, std::nullopt})["error"],
              "control endpoint could not be parsed");
    auto peer = listener_health_check(listener::PeerControlUnrecorded{"eq"});
    EXPECT_EQ(peer.dump(), "{\"configured\":false,\"message\":\"peer control endpoint is not recorded\",\"next_action\":"
                           "\"peer-refresh\",\"ok\":false,\"reachable\":null,\"repair_action\":\"kestovarn node control "
                           "peer-refresh eq\"}");
    auto unreachable = listener_health_check(listener::TcpListener{listener::TcpProbe{"a", std::nullopt, false, std::nullopt}});
    EXPECT_EQ(unreachable["error"], nullptr);
    EXPECT_EQ(unreachable["next_action"], "repair-listener");
    auto quic = listener_health_check(listener::QuicListener{std::string("127.0.0.1:9")});
    EXPECT_EQ(quic["ok"], true);
    EXPECT_EQ(quic["reachable"], nullptr);
    EXPECT_EQ(listener_health_check(listener::TcpListener{})["configured"], false);
}

TEST(ConfigCheck, TellsMissingUnreadableAndUnusableApart) {
    EXPECT_EQ(config_file_health_check({"/c", 1, config_state::Missing{}})["next_action"], "config-init");
    auto unreadable = config_file_health_check({"/c", 1, config_state::Unreadable{"denied", false}});
    EXPECT_EQ(unreadable["exists"], false);
    EXPECT_EQ(unreadable["repair_action"], "check file permissions and rerun kestovarn service status");
    auto legacy = config_file_health_check({"/c", 1, config_state::Loaded{0, false}});
    EXPECT_EQ(legacy["ok"], true);
    EXPECT_EQ(legacy["legacy_without_schema"], true);
    EXPECT_EQ(config_file_health_check({"/c", 1, config_state::Unparseable{"x"}})["repair_action"], "kestovarn config inspect");
}

TEST(PeerRefreshCheck, AsksForARefreshWhenAnyPeerIsNotOk) {
    EXPECT_EQ(peer_refresh_check({}, true)["ok"], true);
    auto mixed = peer_refresh_check({json{{"ok", true}}, json{{"ok", "true"}}, json{{"ok", true}}}, true);
    EXPECT_EQ(mixed["ok"], false);
    EXPECT_EQ(mixed["count"], 3);
    EXPECT_EQ(mixed["peers"].size(), 3u);
    EXPECT_EQ(peer_refresh_check({}, false)["error"], "config unavailable");
}

json probe(std::optional<config::SocketAddr> address) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, probe_tcp_listener(address), boost::asio::use_future);
    io.run();
    return f.get();
}

TEST(TcpProbe, ProbesTheWildcardOnLoopbackAndReportsRefusals) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = std::to_string(ntohs(addr.sin_port));
    auto up = probe(config::SocketAddr::parse("0.0.0.0:" + port));
    EXPECT_EQ(up["reachable"], true) << up.dump();
    EXPECT_EQ(up["addr"], "0.0.0.0:" + port);
    EXPECT_EQ(up["probe_addr"], "127.0.0.1:" + port);
    ::close(fd);
    auto down = probe(config::SocketAddr::parse("127.0.0.1:" + port));
    EXPECT_EQ(down["reachable"], false);
    EXPECT_TRUE(down["error"].is_string());
    EXPECT_EQ(probe(std::nullopt)["configured"], false);
}

}  // namespace
}  // namespace kestovarn::service
