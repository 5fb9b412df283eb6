// The node's side of QUIC peer connections against a scripted peer: the handshake's
// protocol choice and refusals, the route session's hello, welcome, pings and pongs,
// flows refused with a reset; and a client route whose node stops answering pings.
#include <boost/asio/steady_timer.hpp>

#include "plane_fixture.hpp"
#include "native/quic_wire.hpp"
#include "protocol/handshake.hpp"
#include "transport/handshake_io.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::native::test {
namespace {

using protocol::TransportProtocol;

struct Peer {
    tq::QuicClientConnection client;
    transport::PeerStream control;
};

asio::awaitable<Peer> connect_peer(int port) {
    const auto& pki = tq::test::TestPki::get();
    std::vector<tq::Der> roots;
    roots.push_back(pki.ca_der);
    const tq::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
    std::chrono::nanoseconds limit = 10s;
    auto client = co_await tq::create_quic_client_endpoint(std::move(roots), std::string("connect test node"), limit,
                                                            remote, std::string("localhost"),
                                                            common::QuicTransportOptions{});
    auto stream = co_await tq::open_quic_bidi_stream(std::chrono::nanoseconds(10s), client.connection, std::string("open test stream"));
    Peer peer;
    peer.client = std::move(client);
    peer.control = transport::PeerStream(std::make_unique<tq::QuicBiStream>(std::move(stream)));
    co_return peer;
}

asio::awaitable<protocol::PeerWelcome> hello(Peer& p, std::vector<TransportProtocol> protocols, std::uint16_t version = 1) {
    auto h = protocol::make_local_hello("scripted", TransportProtocol::QuicNative);
    h.protocols = std::move(protocols);
    h.version = version;
    co_await transport::write_peer_hello(p.control, "write peer hello", h);
    co_return co_await transport::read_peer_welcome(p.control, "read peer welcome");
}

// What ends a read on the control stream once the node has closed the connection.
asio::awaitable<std::string> read_failure(Peer& p) {
    try {
        co_await read_route_control_frame(*p.control.impl());
    } catch (...) {
        co_return common::error_chain(std::current_exception()).back();
    }
    co_return "";
}

// A node that refuses a session ends its control stream, then closes the connection with
// "error": the peer meets whichever reaches it first.
bool ended_by_node(const std::string& why) {
    return why == "early eof" || why == "QUIC connection closed by peer: application error 0x0 (error)";
}

std::vector<TransportProtocol> quic_native_only() { return {TransportProtocol::QuicNative}; }

struct HandshakeCase {
    std::vector<TransportProtocol> protocols;
    std::uint16_t version;
    std::optional<TransportProtocol> accepted;
    std::string message;
};

asio::awaitable<std::vector<std::string>> handshake_cases(int port, std::vector<HandshakeCase> cases) {
    std::vector<std::string> failures;
    for (const auto& c : cases) {
        auto p = co_await connect_peer(port);
        const auto w = co_await hello(p, c.protocols, c.version);
        if (w.accepted != c.accepted || w.message != c.message || w.node != "test-node")
            failures.push_back("unexpected welcome: " + w.message);
        if (!c.accepted) {
            const auto why = co_await read_failure(p);
            if (!ended_by_node(why)) failures.push_back(why);
            co_await tq::wait_ended(p.client.connection);
        }
    }
    co_return failures;
}

TEST_F(QuicPlane, NodeHandshakeFollowsTheHellosOrder) {
    start_node();
    const std::vector<HandshakeCase> cases{
        {{TransportProtocol::Quic, TransportProtocol::QuicNative}, 1, TransportProtocol::Quic, "ok"},
        {{TransportProtocol::QuicNative, TransportProtocol::Quic}, 1, TransportProtocol::QuicNative, "ok"},
        {{TransportProtocol::Tcp, TransportProtocol::TlsTcp}, 1, std::nullopt, "no mutually supported peer protocol"},
        {{TransportProtocol::QuicNative}, 2, std::nullopt, "unsupported peer version 2; expected 1"},
    };
    EXPECT_EQ(run(handshake_cases(node_port(), cases)), std::vector<std::string>{});
}

// Built outside the coroutines: g++ 12 miscompiles string literals in braced
// initialisers inside a coroutine body.
RouteControlFrame route_hello(const char* route) { return RouteControlHello{1, route, "scripted", {}, {"quic-native"}}; }
std::vector<QuicNativeFlowHeader> refused_flows() {
    return {
        {"route-b", "127.0.0.1", 9, QuicNativeTargetKind::Requested, std::nullopt, 1, 0},  // another route
        {"route-a", "127.0.0.1", static_cast<std::uint16_t>(kestovarn::test::free_port()),
         QuicNativeTargetKind::Requested, std::nullopt, 2, 0},  // nothing listens there
    };
}
std::vector<std::uint8_t> undecodable_header() {
    auto bytes = encode_flow_header({"route-a", "h", 1, QuicNativeTargetKind::Requested, std::nullopt, 3, 0});
    bytes[20] = 3;  // target kind
    return bytes;
}
RouteControlFrame route_welcome(std::string route) {
    return RouteControlWelcome{1, std::move(route), true, "quic-native", "ready"};
}

asio::awaitable<std::vector<std::string>> route_session(int port) {
    std::vector<std::string> seen;
    auto p = co_await connect_peer(port);
    co_await hello(p, quic_native_only());
    auto& s = *p.control.impl();
    co_await write_route_control_frame(s, route_hello("route-a"));
    const auto w = std::get<RouteControlWelcome>(co_await read_route_control_frame(s));
    seen.push_back(w.route_id + " " + (w.accepted ? "accepted " : "refused ") + w.selected_protocol.value_or("-") +
                   " " + w.message);
    co_await write_route_control_frame(s, RouteControlPing{7});
    co_await write_route_control_frame(s, route_hello("again"));
    co_await write_route_control_frame(s, RouteControlPing{8});
    for (int i = 0; i < 2; ++i)
        seen.push_back("pong " + std::to_string(std::get<RouteControlPong>(co_await read_route_control_frame(s)).seq));

    // Flows the node refuses: each is reset, the session goes on.
    const auto refused = refused_flows();
    for (const auto& h : refused) {
        auto flow = co_await tq::open_quic_bidi_stream(std::chrono::nanoseconds(10s), p.client.connection, std::string("open test flow"));
        const auto bytes = encode_flow_header(h);
        co_await write_all(flow, asio::buffer(bytes));
        try {
            std::array<char, 16> b{};
            co_await flow.read_some(asio::buffer(b));
            seen.push_back("read succeeded");
        } catch (const std::exception& e) {
            seen.push_back(e.what());
        }
    }
    // A header the node cannot decode is reset too, not ended as if it were a clean flow.
    auto bad = co_await tq::open_quic_bidi_stream(std::chrono::nanoseconds(10s), p.client.connection, std::string("open test flow"));
    const auto bytes = undecodable_header();
    co_await write_all(bad, asio::buffer(bytes));
    try {
        std::array<char, 16> b{};
        co_await bad.read_some(asio::buffer(b));
        seen.push_back("read succeeded");
    } catch (const std::exception& e) {
        seen.push_back(e.what());
    }
    co_await write_route_control_frame(s, RouteControlPing{9});
    seen.push_back("pong " + std::to_string(std::get<RouteControlPong>(co_await read_route_control_frame(s)).seq));
    co_return seen;
}

TEST_F(QuicPlane, NodeRouteSessionAnswersPingsAndResetsRefusedFlows) {
    start_node();
    const auto seen = run(route_session(node_port()));
    const std::string reset = "QUIC stream reset by peer (code 0x5150)";
    EXPECT_EQ(seen, (std::vector<std::string>{"route-a accepted quic-native quic-native control session ready",
                                              "pong 7", "pong 8", reset, reset, reset, "pong 9"}));
    EXPECT_EQ(service->counters->total_transports.load(), 1u);
}

asio::awaitable<std::string> ping_first(int port) {
    auto p = co_await connect_peer(port);
    co_await hello(p, quic_native_only());
    co_await write_route_control_frame(*p.control.impl(), RouteControlPing{1});
    co_return co_await read_failure(p);
}

TEST_F(QuicPlane, NodeWantsTheRouteHelloFirst) {
    start_node();
    const auto why = run(ping_first(node_port()));
    EXPECT_TRUE(ended_by_node(why)) << why;
}

// What a peer that waited `idle` after its QUIC handshake meets when it then opens its
// first stream and says hello: the welcome's answer, or the error that ended it.
asio::awaitable<std::string> hello_after_idle(int port, std::chrono::seconds idle) {
    const auto& pki = tq::test::TestPki::get();
    std::vector<tq::Der> roots;
    roots.push_back(pki.ca_der);
    const tq::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
    auto client = co_await tq::create_quic_client_endpoint(std::move(roots), std::string("connect test node"),
                                                            std::chrono::nanoseconds(10s), remote,
                                                            std::string("localhost"), common::QuicTransportOptions{});
    asio::steady_timer timer(co_await asio::this_coro::executor, idle);
    co_await timer.async_wait(asio::use_awaitable);
    try {
        auto stream = co_await tq::open_quic_bidi_stream(std::chrono::nanoseconds(5s), client.connection,
                                                         std::string("open test stream"));
        Peer p{std::move(client), transport::PeerStream(std::make_unique<tq::QuicBiStream>(std::move(stream)))};
        co_return (co_await hello(p, quic_native_only())).accepted ? "welcomed" : "refused";
    } catch (...) {
        co_return "ended";
    }
}

// A peer that completes the QUIC handshake and never opens a stream is let go after the
// first-stream deadline instead of holding its connection for good.
TEST_F(QuicPlane, NodeDropsAPeerThatOpensNoStream) {
    start_node();
    EXPECT_EQ(run(hello_after_idle(node_port(), 2s)), "welcomed");
    EXPECT_EQ(run(hello_after_idle(node_port(), 13s)), "ended");
}

protocol::PeerWelcome deaf_welcome() { return protocol::make_local_welcome("deaf", TransportProtocol::QuicNative, "ok"); }

// A node that opens the route session and then never answers a ping.
asio::awaitable<void> deaf_node(tq::udp::endpoint, tq::QuicConnection connection) {
    try {
        transport::PeerStream s(std::make_unique<tq::QuicBiStream>(co_await tq::accept_quic_bidi_stream(connection)));
        const auto h = co_await transport::read_peer_hello(s, "read peer hello");
        co_await transport::write_peer_welcome(s, "write peer welcome", deaf_welcome());
        const auto route = std::get<RouteControlHello>(co_await read_route_control_frame(*s.impl()));
        co_await write_route_control_frame(*s.impl(), route_welcome(route.route_id));
        for (;;) co_await read_route_control_frame(*s.impl());
    } catch (const std::exception&) {
    }
}

TEST_F(QuicPlane, UnansweredPingsDegradeTheRoute) {
    timings.ping_interval = 50ms;
    timings.pong_timeout = 200ms;
    start_node({}, deaf_node);
    auto args = route_args();
    start_route(args);
    const std::string failure = "QUIC-native control pong 1 timed out after 0s";
    nlohmann::json doc;
    for (int i = 0; i < 100; ++i) {
        doc = status(args.control_listen->port);
        if (doc["control_degraded"] == true) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(doc["control_state"], "degraded");
    EXPECT_EQ(doc["last_control_error"], failure);
    EXPECT_EQ(doc["control_pings_sent"], 1);
    EXPECT_EQ(doc["quic_connections"][0]["selection_score"].get<std::uint64_t>(), 1000000u);
    EXPECT_EQ(doc["quic_profile"]["signals"]["next_bottleneck"], "control_stream");
    EXPECT_EQ(doc["link"]["health"]["degraded_reason"], failure);
    control(args.control_listen->port, "shutdown");
    EXPECT_EQ(route_result(), std::vector<std::string>{"quic-native control stream degraded: " + failure});
}

}  // namespace
}  // namespace kestovarn::native::test
