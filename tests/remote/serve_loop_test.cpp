// The serve loop driven by a test peer writing frames: TCP streams to a loopback
// origin (both ends closing, half-close, failures), UDP associations against a UDP
// echo, the loop's own ends and its tolerance of stray frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "frames.hpp"

namespace kestovarn::remote {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An origin that reads to the end of its input, then answers with what it got and closes.
asio::awaitable<void> answer_at_end_session(tcp::socket s) {
    auto got = co_await read_all(s);
    co_await write_str(s, "got:" + got);
}

Handler answer_at_end() {
    return [](tcp::socket s) { return answer_at_end_session(std::move(s)); };
}

class ServeLoop : public ::testing::Test {
protected:
    Runtime rt{3};
};

asio::awaitable<void> echo_stream_closed_by_peer(std::uint16_t origin) {
    auto c = co_await FrameClient::start();
    co_await c.send(open_tcp(7, "127.0.0.1", origin));
    auto opened = co_await c.expect<p::OpenResult>();
    EXPECT_EQ(opened, (p::OpenResult{7, true, ""}));
    co_await c.send(data_frame(7, "ping"));
    std::string got;
    while (got.size() < 10) got += (co_await c.expect<p::Data>()).data.text();
    EXPECT_EQ(got, "hello ping");
    co_await c.send(close_frame(7, "client done"));
    // The origin sees the end, and the far side still confirms with its own Close.
    auto [rest, reason] = co_await c.collect_until_close(7);
    EXPECT_EQ(reason, "tcp closed");
}

TEST_F(ServeLoop, StreamRelaysBothWaysAndConfirmsThePeersClose) {
    Server origin(rt, echo_origin("hello "));
    rt.run(echo_stream_closed_by_peer(origin.port()));
}

asio::awaitable<void> half_close(std::uint16_t origin) {
    auto c = co_await FrameClient::start();
    co_await c.send(open_tcp(1, "127.0.0.1", origin));
    EXPECT_TRUE((co_await c.expect<p::OpenResult>()).ok);
    co_await c.send(data_frame(1, "request"));
    co_await c.send(data_frame(1, ""));  // our sending side ends, the response must still come
    auto [data, reason] = co_await c.collect_until_close(1);
    EXPECT_EQ(data, "got:request");
    EXPECT_EQ(reason, "tcp closed");
}

TEST_F(ServeLoop, HalfClosedPeerStillReceivesTheResponse) {
    Server origin(rt, answer_at_end());
    rt.run(half_close(origin.port()));
}

asio::awaitable<void> destination_closes_first(std::uint16_t origin) {
    auto c = co_await FrameClient::start();
    co_await c.send(open_tcp(3, "127.0.0.1", origin));
    EXPECT_TRUE((co_await c.expect<p::OpenResult>()).ok);
    auto [data, reason] = co_await c.collect_until_close(3);
    EXPECT_EQ(data, "bye");
    EXPECT_EQ(reason, "tcp closed");
    // Data for the closed stream is dropped; the link keeps working.
    co_await c.send(data_frame(3, "late"));
    co_await c.send(open_tcp(4, "127.0.0.1", origin));
    { auto got_frame = co_await c.expect<p::OpenResult>(); EXPECT_EQ(got_frame, (p::OpenResult{4, true, ""})); }
    co_await c.send(close_frame(4, "done"));
    co_await c.collect_until_close(4);
}

asio::awaitable<void> say_bye_session(tcp::socket s) {
    co_await write_str(s, "bye");
}

TEST_F(ServeLoop, DestinationEndSendsItsDataThenClose) {
    Server origin(rt, [](tcp::socket s) { return say_bye_session(std::move(s)); });
    rt.run(destination_closes_first(origin.port()));
}

asio::awaitable<void> failed_open(std::uint16_t port) {
    auto c = co_await FrameClient::start();
    co_await c.send(open_tcp(9, "127.0.0.1", port));
    auto result = co_await c.expect<p::OpenResult>();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              fmt::format("failed to connect 127.0.0.1:{0}; attempts: 127.0.0.1:{0}: Connection refused (os error 111)",
                          port));
    // No Close follows a failed open: the next frame is the answer to the next request.
    co_await c.send(open_tcp(10, "127.0.0.1", port, "ftp://bob:secret@gw"));
    auto second = co_await c.expect<p::OpenResult>();
    EXPECT_EQ(second.message, "unsupported egress proxy scheme ftp://gw; use http:// or socks5h://");
}

TEST_F(ServeLoop, FailedOpenAnswersWithTheConnectorsMessage) {
    tcp::acceptor a(rt.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = a.local_endpoint().port();
    a.close();
    rt.run(failed_open(port));
}

asio::awaitable<void> stray_frames(std::uint16_t origin) {
    auto c = co_await FrameClient::start();
    co_await c.send(data_frame(77, "nobody"));
    co_await c.send(close_frame(78, "nobody"));
    co_await c.send(open_result(79, true, ""));
    co_await c.send(log_frame("hello from the other side"));
    co_await c.send(open_tcp(80, "127.0.0.1", origin));
    { auto got_frame = co_await c.expect<p::OpenResult>(); EXPECT_EQ(got_frame, (p::OpenResult{80, true, ""})); }
    co_await c.send(close_frame(80, "done"));
    co_await c.collect_until_close(80);
}

TEST_F(ServeLoop, StrayFramesChangeNothing) {
    Server origin(rt, echo_origin());
    rt.run(stray_frames(origin.port()));
}

asio::awaitable<void> default_proxy_used(std::uint16_t origin, std::string proxy_url) {
    auto c = co_await FrameClient::start(proxy_url);
    co_await c.send(open_tcp(1, "127.0.0.1", origin));
    { auto got_frame = co_await c.expect<p::OpenResult>(); EXPECT_EQ(got_frame, (p::OpenResult{1, true, ""})); }
    co_await c.send(open_tcp(2, "127.0.0.1", origin, "http://127.0.0.1:1"));
    EXPECT_FALSE((co_await c.expect<p::OpenResult>()).ok);  // the frame's own proxy wins
    co_await c.send(close_frame(1, "done"));
    co_await c.collect_until_close(1);
}

asio::awaitable<void> connect_proxy_session(tcp::socket client) {
    auto head = co_await read_head(client);
    auto target = head.substr(8, head.find(' ', 8) - 8);
    auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    co_await write_str(client, "HTTP/1.1 200 OK\r\n\r\n");
    tcp::socket up(client.get_executor());
    co_await up.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await pipe_both(std::move(client), std::move(up));
}

TEST_F(ServeLoop, DefaultProxyAppliesToFramesWithoutTheirOwn) {
    Server origin(rt, echo_origin());
    Server proxy(rt, [](tcp::socket s) { return connect_proxy_session(std::move(s)); });
    rt.run(default_proxy_used(origin.port(), fmt::format("http://127.0.0.1:{}", proxy.port())));
    EXPECT_EQ(proxy.accepted(), 1);
}

// An egress proxy that answers CONNECT only after a second, then reports when its
// client (the far side) closes the tunnel.
asio::awaitable<void> slow_proxy_session(tcp::socket client, std::shared_ptr<std::promise<void>> closed) {
    co_await read_head(client);
    asio::steady_timer pause(client.get_executor(), 1s);
    co_await pause.async_wait(asio::use_awaitable);
    co_await write_str(client, "HTTP/1.1 200 OK\r\n\r\n");
    char byte;
    co_await client.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    closed->set_value();
}

asio::awaitable<void> open_given_up(std::string proxy_url) {
    auto c = co_await FrameClient::start();
    co_await c.send(open_tcp(1, "127.0.0.1", 9, proxy_url));
    co_await c.send(close_frame(1, "gave up"));
    // Nothing more comes for stream 1: the link stays quiet until we end it.
    bool quiet = false;
    try {
        co_await c.next(3s);
    } catch (const std::runtime_error&) {
        quiet = true;
    }
    EXPECT_TRUE(quiet);
}

TEST_F(ServeLoop, AnOpenTheLocalSideGaveUpOnClosesItsDestination) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    Server proxy(rt, [closed](tcp::socket s) { return slow_proxy_session(std::move(s), closed); });
    rt.run(open_given_up(fmt::format("http://127.0.0.1:{}", proxy.port())));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// --- The loop's own end -------------------------------------------------------------

asio::awaitable<std::future<void>> end_after(std::string raw) {
    auto c = co_await FrameClient::start();
    co_await c.send_raw(std::move(raw));
    co_await c.stream.shutdown_write();
    co_return std::move(c.served);
}

std::string loop_error(std::future<void>& served) {
    if (served.wait_for(20s) != std::future_status::ready) return "<still running>";
    try {
        served.get();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "<success>";
}

TEST_F(ServeLoop, InputEndingInsideAHeaderIsACleanEnd) {
    for (std::size_t n : {0, 1, 8}) {
        auto served = rt.run(end_after(std::string(n, '\x03')));
        EXPECT_EQ(loop_error(served), "<success>") << n;
    }
}

TEST_F(ServeLoop, BadInputEndsTheLoopWithItsError) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x03\x00\x00\x00\x01\x01\x00\x00\x01", 9), "frame too large: 16777217"},
        {std::string("\x03\x00\x00\x00\x01\x00\x00\x00\x0a" "abcd", 13), "failed to read frame payload: early eof"},
        {std::string("\x09\x00\x00\x00\x00\x00\x00\x00\x00", 9), "unknown frame type 9"},
    };
    for (const auto& [raw, expected] : cases) {
        auto served = rt.run(end_after(raw));
        EXPECT_EQ(loop_error(served), expected);
    }
}

asio::awaitable<std::uint32_t> node_link_fails(std::shared_ptr<TransportCounters> counters) {
    auto [client, server] = co_await loopback_pair();
    auto peer = server.remote_endpoint();
    auto served = asio::co_spawn(server.get_executor(),
                                 serve_node_transport_frames(peer, counters, transport::make_tcp_peer_stream(std::move(server))),
                                 asio::use_future);
    co_await write_str(client, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00", 9));
    auto client_port = client.local_endpoint().port();
    client.close();
    EXPECT_EQ(loop_error(served),
              fmt::format("node framed transport failed for 127.0.0.1:{}: unknown frame type 0", client_port));
    co_return peer.port();
}

TEST_F(ServeLoop, NodeLinkFailureNamesThePeerAndLeavesCountersBalanced) {
    auto counters = std::make_shared<TransportCounters>();
    rt.run(node_link_fails(counters));
    EXPECT_EQ(counters->total_transports, 1u);
    EXPECT_EQ(counters->active_transports, 0u);
}

// --- Backpressure --------------------------------------------------------------------

asio::awaitable<void> never_reads_session(tcp::socket s) {
    asio::steady_timer t(s.get_executor(), 60s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> stuck_destination(std::uint16_t origin) {
    auto c = co_await FrameClient::start();
    co_await c.send(open_tcp(5, "127.0.0.1", origin));
    EXPECT_TRUE((co_await c.expect<p::OpenResult>()).ok);
    // More than the destination's socket buffers plus the 64-chunk channel can hold.
    auto chunk = p::SharedBytes::copy_of(std::string(128 * 1024, 'x'));
    for (int i = 0; i < 400; ++i) co_await c.send(data_of(5, chunk));
    auto close = co_await c.expect<p::Close>(60s);
    EXPECT_EQ(close, (p::Close{5, "remote receiver backpressure timed out after 30s"}));
}

TEST_F(ServeLoop, StuckDestinationIsDroppedAfterTheDeliveryLimit) {
    Server origin(rt, [](tcp::socket s) { return never_reads_session(std::move(s)); });
    rt.run(stuck_destination(origin.port()), 120s);
}

// --- UDP -------------------------------------------------------------------------------

// Echoes each datagram prefixed with the sender's port.
class UdpEcho {
public:
    explicit UdpEcho(Runtime& rt) : socket_(std::make_shared<udp::socket>(asio::make_strand(rt.ioc()),
                                                                             udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
        port_ = socket_->local_endpoint().port();
        asio::co_spawn(socket_->get_executor(), loop(socket_), asio::detached);
    }
    ~UdpEcho() {
        asio::post(socket_->get_executor(), [s = socket_] { s->close(); });
    }
    std::uint16_t port() const { return port_; }

private:
    static asio::awaitable<void> loop(std::shared_ptr<udp::socket> s) {
        char buf[2048];
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto reply = fmt::format("{}:{}", from.port(), std::string_view(buf, n));
            co_await s->async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
        }
    }
    std::shared_ptr<udp::socket> socket_;
    std::uint16_t port_;
};

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

asio::awaitable<void> udp_round_trips(std::uint16_t echo) {
    auto c = co_await FrameClient::start();
    co_await c.send(udp_frame(1, "127.0.0.1", echo, "a"));
    auto r1 = co_await c.expect<p::UdpDatagram>();
    EXPECT_EQ(r1.id, 1u);
    EXPECT_EQ(r1.host, "127.0.0.1");
    EXPECT_EQ(r1.port, echo);
    auto port1 = text(r1.data).substr(0, text(r1.data).find(':'));
    EXPECT_EQ(text(r1.data), port1 + ":a");

    // Failed sends leave the association up.
    co_await c.send(udp_frame(1, "::1", echo, "v6"));
    co_await c.send(udp_frame(1, "no-such-host.invalid", echo, "name"));
    co_await c.send(udp_frame(1, "localhost", echo, "b"));
    EXPECT_EQ(text((co_await c.expect<p::UdpDatagram>()).data), port1 + ":b");

    // Another id, another socket.
    co_await c.send(udp_frame(2, "127.0.0.1", echo, "c"));
    auto r2 = co_await c.expect<p::UdpDatagram>();
    EXPECT_EQ(r2.id, 2u);
    EXPECT_NE(text(r2.data).substr(0, text(r2.data).find(':')), port1);

    // Close ends association 1; the next datagram for it starts a new one.
    co_await c.send(close_frame(1, "done"));
    co_await c.send(udp_frame(1, "127.0.0.1", echo, "d"));
    auto r3 = co_await c.expect<p::UdpDatagram>();
    EXPECT_EQ(r3.id, 1u);
    EXPECT_NE(text(r3.data), port1 + ":d");
    EXPECT_THAT(text(r3.data), ::testing::EndsWith(":d"));
}

TEST_F(ServeLoop, UdpAssociationsRelayRepliesPerId) {
    UdpEcho echo(rt);
    rt.run(udp_round_trips(echo.port()));
}

}  // namespace
}  // namespace kestovarn::remote
