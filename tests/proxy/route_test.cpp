// A whole route on loopback: curl and raw SOCKS5 clients through the local proxy, over
// a plain TCP KVN link, to the remote helper's frame loop and small origins.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "control/client.hpp"
#include "support.hpp"

namespace kestovarn::proxy::test {
namespace {

std::string make_body(std::size_t n) {
    std::string body(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : body) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return body;
}

void set_receive_timeout(int fd, int secs) {
    timeval tv{secs, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The far side is the test's own small frame server or the remote helper's serve loop.
class ProxyRoute : public ::testing::TestWithParam<ServeLink> {
protected:
    void SetUp() override {
        servers_ = asio::make_strand(rt_.executor());
        run_on_servers([&] {
            origin_.emplace(servers_, loopback(0));
            echo_.emplace(servers_, loopback(0));
            udp_.emplace(servers_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            asio::co_spawn(servers_, http_origin(*origin_, body_), asio::detached);
            asio::co_spawn(servers_, echo_after_eof(*echo_), asio::detached);
            asio::co_spawn(servers_, udp_echo(*udp_), asio::detached);
        });
        far_.start();
    }

    void TearDown() override {
        stop_proxy();
        far_.stop();
        run_on_servers([&] {
            origin_->close();
            echo_->close();
            udp_->close();
        });
    }

    void run_on_servers(std::function<void()> fn) {
        std::promise<void> done;
        asio::post(servers_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    void start_proxy(unsigned short peer_port, std::optional<FixedTarget> target = std::nullopt) {
        ProxySettings s;
        s.tcp_target = std::move(target);
        s.listen = loopback(proxy_port_);
        s.control_listen = loopback(control_port_);
        s.remote_transport = config::TransportMode::DirectTcp;
        s.remote_tcp = loopback_addr(peer_port);
        s.remote_token = "route-token";
        s.reconnect_delay_secs = 0;
        s.reconnect_max_delay_secs = 1;
        s.connect_timeout_secs = 5;
        proxy_done_ = rt_.spawn(run_proxy_controller(s, default_bridge_transports()));
    }

    void stop_proxy() {
        if (!proxy_done_.valid()) return;
        try {
            control("shutdown");
        } catch (const std::exception&) {
        }
        proxy_done_.wait_for(15s);
    }

    std::string control(const std::string& command) {
        return rt_.run(control::send_control_request(loopback(control_port_), command + "\n"), 40s);
    }

    // Polls the status document until "connected" has the wanted value.
    void wait_connected(bool wanted) {
        for (int i = 0; i < 200; ++i) {
            try {
                if (nlohmann::json::parse(control("status"))["connected"] == wanted) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "route never reached connected=" << wanted;
    }

    unsigned short origin_port() const { return origin_->local_endpoint().port(); }
    unsigned short echo_port() const { return echo_->local_endpoint().port(); }

    std::string curl(const std::string& proxy_args, const std::string& url) {
        return run_capture("curl -sS --max-time 20 " + proxy_args + " " + url + " 2>&1");
    }

    // A SOCKS5 CONNECT through the proxy; returns the reply.
    std::vector<std::uint8_t> socks_connect(tcp::socket& s, std::uint16_t port) {
        s.connect(loopback(proxy_port_));
        const std::uint8_t greeting[] = {5, 1, 0};
        asio::write(s, asio::buffer(greeting));
        std::uint8_t choice[2];
        asio::read(s, asio::buffer(choice));
        const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                    static_cast<std::uint8_t>(port & 0xFF)};
        asio::write(s, asio::buffer(req));
        std::vector<std::uint8_t> reply(10);
        asio::read(s, asio::buffer(reply));
        return reply;
    }

    Runtime rt_;
    asio::strand<asio::any_io_executor> servers_{asio::make_strand(rt_.executor())};
    std::optional<tcp::acceptor> origin_, echo_;
    std::optional<udp::socket> udp_;
    const std::string body_ = make_body(3 * 1024 * 1024 + 17);
    const unsigned short far_port_ = free_port();
    const unsigned short proxy_port_ = free_port();
    const unsigned short control_port_ = free_port();
    FarSide far_{rt_, far_port_, "route-token", GetParam()};
    std::future<void> proxy_done_;
};

TEST_P(ProxyRoute, CurlFetchesByteIdenticalBodies) {
    start_proxy(far_port_);
    wait_connected(true);
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port_);
    const std::string origin = std::to_string(origin_port());
    struct Case {
        std::string name, args, url;
    } cases[] = {
        {"socks5h", "--socks5-hostname " + proxy, "http://localhost:" + origin + "/file"},
        {"http absolute-form", "-x http://" + proxy, "http://127.0.0.1:" + origin + "/file?x=1"},
        {"http CONNECT", "-p -x http://" + proxy, "http://127.0.0.1:" + origin + "/file"},
        {"userinfo in the URL", "-x http://" + proxy, "http://user:secret@127.0.0.1:" + origin + "/file"},
    };
    for (const auto& c : cases) {
        const std::string got = curl(c.args, c.url);
        EXPECT_EQ(got.size(), body_.size()) << c.name << ": " << got.substr(0, 200);
        EXPECT_TRUE(got == body_) << c.name;
    }
}

TEST_P(ProxyRoute, HalfClosedClientStillReceivesTheResponse) {
    start_proxy(far_port_);
    wait_connected(true);
    asio::io_context ioc;
    tcp::socket s(ioc);
    EXPECT_EQ(socks_connect(s, echo_port()), (std::vector<std::uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string sent = make_body(300000);
    asio::write(s, asio::buffer(sent));
    s.shutdown(tcp::socket::shutdown_send);
    set_receive_timeout(s.native_handle(), 20);
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(got == sent) << got.size();
}

// The proxy takes a SOCKS5 greeting and request that arrived whole in one read each, and
// falls back to reading field by field when they trickle in; bytes sent behind the
// request reach the destination either way.
TEST_P(ProxyRoute, Socks5RequestsArriveWholeOrTrickleIn) {
    start_proxy(far_port_);
    wait_connected(true);
    const std::uint16_t port = echo_port();
    std::string opening("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    opening += static_cast<char>(port >> 8);
    opening += static_cast<char>(port & 0xFF);
    opening += "hello";
    struct Case {
        std::string name;
        std::size_t piece;  // bytes per write
    } cases[] = {{"in one write", opening.size()}, {"a byte at a time", 1}, {"three bytes at a time", 3}};
    for (const auto& c : cases) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        s.connect(loopback(proxy_port_));
        s.set_option(tcp::no_delay(true));
        for (std::size_t at = 0; at < opening.size(); at += c.piece) {
            asio::write(s, asio::buffer(opening.data() + at, std::min(c.piece, opening.size() - at)));
            if (c.piece < opening.size()) std::this_thread::sleep_for(2ms);
        }
        set_receive_timeout(s.native_handle(), 20);
        std::vector<std::uint8_t> replies(12);
        boost::system::error_code ec;
        asio::read(s, asio::buffer(replies), ec);
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
        EXPECT_EQ(replies, (std::vector<std::uint8_t>{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
        s.shutdown(tcp::socket::shutdown_send);
        std::string got;
        asio::read(s, asio::dynamic_buffer(got), ec);
        EXPECT_EQ(got, "hello") << c.name;
    }
}

// A client that drains its socket slowly through a small receive buffer: the proxy's
// writes toward it come up short again and again, and every byte still arrives in order.
TEST_P(ProxyRoute, ASlowReaderGetsEveryByteInOrder) {
    start_proxy(far_port_);
    wait_connected(true);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    EXPECT_EQ(socks_connect(s, origin_port()), (std::vector<std::uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string request = "GET /file HTTP/1.1\r\nHost: origin\r\n\r\n";
    asio::write(s, asio::buffer(request));
    set_receive_timeout(s.native_handle(), 20);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    std::string got;
    std::array<char, 1500> piece;
    boost::system::error_code ec;
    for (int reads = 0; got.size() < head.size() + body_.size() && reads < 1000000 && !ec; ++reads) {
        const std::size_t n = s.read_some(asio::buffer(piece), ec);
        got.append(piece.data(), n);
        if (reads % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got.size(), head.size() + body_.size());
    EXPECT_TRUE(got == head + body_);
}

TEST_P(ProxyRoute, FixedTargetPassesTheClientsBytesThrough) {
    start_proxy(far_port_, FixedTarget{"127.0.0.1", echo_port()});
    wait_connected(true);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(loopback(proxy_port_));
    const std::string greeting("\x05\x01\x00then data", 12);
    asio::write(s, asio::buffer(greeting));
    s.shutdown(tcp::socket::shutdown_send);
    set_receive_timeout(s.native_handle(), 20);
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(got, greeting);
}

TEST_P(ProxyRoute, FailedOpensGetTheFailureReplies) {
    start_proxy(far_port_);
    wait_connected(true);
    const unsigned short closed = free_port();
    asio::io_context ioc;
    tcp::socket s(ioc);
    EXPECT_EQ(socks_connect(s, closed), (std::vector<std::uint8_t>{5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));

    const std::string out = curl("-sS -i -p -x http://127.0.0.1:" + std::to_string(proxy_port_),
                                 "http://127.0.0.1:" + std::to_string(closed) + "/");
    EXPECT_NE(out.find("502"), std::string::npos) << out;
    const auto status = nlohmann::json::parse(control("status"));
    EXPECT_EQ(status["tcp_open_failures"], 2);
    EXPECT_TRUE(status["last_tcp_open_error"].is_string());
}

TEST_P(ProxyRoute, UdpAssociateEchoesAndSkipsMalformedDatagrams) {
    start_proxy(far_port_);
    wait_connected(true);
    asio::io_context ioc;
    tcp::socket control_conn(ioc);
    control_conn.connect(loopback(proxy_port_));
    const std::uint8_t greeting[] = {5, 1, 0};
    asio::write(control_conn, asio::buffer(greeting));
    std::uint8_t choice[2];
    asio::read(control_conn, asio::buffer(choice));
    const std::uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::write(control_conn, asio::buffer(req));
    std::uint8_t reply[10];
    asio::read(control_conn, asio::buffer(reply));
    ASSERT_EQ(reply[1], 0);
    ASSERT_EQ(reply[3], 1);
    const udp::endpoint relay(asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                              static_cast<unsigned short>(reply[8] << 8 | reply[9]));

    udp::socket client(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    set_receive_timeout(client.native_handle(), 10);
    const unsigned short port = udp_->local_endpoint().port();
    const std::vector<std::uint8_t> header = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                              static_cast<std::uint8_t>(port & 0xFF)};
    std::vector<std::uint8_t> fragmented = header;
    fragmented[2] = 1;
    client.send_to(asio::buffer(fragmented), relay);
    client.send_to(asio::buffer(std::vector<std::uint8_t>{0, 0}), relay);
    std::vector<std::uint8_t> datagram = header;
    for (char c : std::string("hello udp")) datagram.push_back(static_cast<std::uint8_t>(c));
    client.send_to(asio::buffer(datagram), relay);

    std::vector<std::uint8_t> back(2048);
    udp::endpoint from;
    const std::size_t n = client.receive_from(asio::buffer(back), from);
    back.resize(n);
    EXPECT_EQ(back, datagram);
    EXPECT_EQ(from, relay);
}

TEST_P(ProxyRoute, ControlStatusDescribesTheRouteAndShutdownStopsIt) {
    start_proxy(far_port_);
    wait_connected(true);
    const auto status = nlohmann::json::parse(control("Status"));
    EXPECT_EQ(status["selected_protocol"], "plain-kvn-framed");
    EXPECT_EQ(status["link"]["health"]["control_health"], "healthy");
    ASSERT_EQ(status["workers"].size(), 1u);
    EXPECT_EQ(status["workers"][0]["state"], "connected");
    EXPECT_EQ(status.size(), 65u);
    EXPECT_EQ(status["workers"][0].size(), 20u);
    EXPECT_EQ(status["link"]["health"].size(), 23u);

    EXPECT_EQ(control("bogus"), "{\n  \"error\": \"unknown command bogus; expected status or shutdown\",\n  \"ok\": false\n}\n");
    EXPECT_EQ(control("shutdown"), "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    ASSERT_EQ(proxy_done_.wait_for(15s), std::future_status::ready);
    EXPECT_NO_THROW(proxy_done_.get());
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(loopback(proxy_port_), ec);
    EXPECT_TRUE(ec);
}

TEST_P(ProxyRoute, SlotsReconnectAfterThePeerDiesAndComesBack) {
    const unsigned short cable_port = free_port();
    Cable cable(rt_, cable_port, far_port_);
    cable.mend();
    start_proxy(cable_port);
    wait_connected(true);
    cable.cut();
    wait_connected(false);
    cable.mend();
    wait_connected(true);
    const std::string got = curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy_port_),
                                 "http://127.0.0.1:" + std::to_string(origin_port()) + "/");
    EXPECT_TRUE(got == body_) << got.substr(0, 200);
    const auto status = nlohmann::json::parse(control("status"));
    EXPECT_GE(status["successful_connects"].get<int>(), 2);
    EXPECT_GE(status["workers"][0]["disconnects"].get<int>(), 1);
}

INSTANTIATE_TEST_SUITE_P(FarSides, ProxyRoute, ::testing::Values(&serve_test_far_side, &serve_with_remote_helper),
                         [](const auto& info) { return info.index == 0 ? "TestFrameServer" : "RemoteServeLoop"; });

}  // namespace
}  // namespace kestovarn::proxy::test

namespace kestovarn::proxy::test {
namespace {

std::string controller_error(Runtime& rt, ProxySettings s) {
    try {
        rt.run(run_proxy_controller(std::move(s), default_bridge_transports()), 30s);
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "";
}

TEST(ProxyController, ListenerFailuresEndTheController) {
    Runtime rt;
    const unsigned short closed = free_port();
    ProxySettings unreachable;
    unreachable.listen = loopback(free_port());
    unreachable.remote_transport = config::TransportMode::DirectTcp;
    unreachable.remote_tcp = loopback_addr(closed);
    unreachable.no_reconnect = true;
    unreachable.connect_timeout_secs = 5;
    const std::string refused = controller_error(rt, unreachable);
    EXPECT_EQ(refused.rfind("failed to open remote plain TCP peer transport 127.0.0.1:" + std::to_string(closed), 0),
              0u)
        << refused;

    asio::io_context ioc;
    tcp::acceptor taken(ioc, loopback(0));
    ProxySettings busy = unreachable;
    busy.no_reconnect = false;
    busy.listen = taken.local_endpoint();
    const std::string error = controller_error(rt, busy);
    EXPECT_EQ(error.rfind("failed to bind SOCKS listener 127.0.0.1:" + std::to_string(busy.listen.port()), 0), 0u)
        << error;
}

}  // namespace
}  // namespace kestovarn::proxy::test
