// Plain TCP links end to end: the client, the listener, the token preamble and the
// KVN1 handshake over real loopback sockets, with the peer's errors as the user sees them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "loopback.hpp"
#include "common/endpoint.hpp"
#include "support/frame_echo.hpp"
#include "transport/frame_io.hpp"
#include "transport/handshake_io.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::transport {
namespace {

namespace p = protocol;
using asio::ip::tcp;
using test::echo_frames;
using test::error_of;
using test::run;

asio::awaitable<std::optional<std::string>> fixed_token(std::optional<std::string> token) { co_return token; }

std::shared_ptr<HandshakeServer> echo_server(std::optional<std::string> token) {
    auto server = std::make_shared<HandshakeServer>();
    server->node = "far-node";
    server->token = [token] { return fixed_token(token); };
    server->serve = [](PeerLink link, tcp::endpoint peer) { return echo_frames(std::move(link), peer); };
    return server;
}

struct Listener {
    asio::io_context& ctx;
    tcp::endpoint address;
    test::ShutdownSignal shutdown;
    std::future<void> done;

    Listener(asio::io_context& c, std::optional<std::string> token)
        : ctx(c), address(test::free_loopback_endpoint(c)), shutdown(c) {
        done = asio::co_spawn(ctx, run_tcp_transport_listener(address, {echo_server(token), shutdown.waiter()}),
                              asio::use_future);
    }
    ~Listener() {
        shutdown.trigger();
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(200));
    }
};

TEST(TcpLink, TokenHandshakeThenFramesOfAllSixKinds) {
    asio::io_context ctx;
    Listener listener(ctx, "s3cret");
    PeerLink link = run(ctx, connect_tcp_transport({listener.address, "s3cret", 5}, "near-node"));
    EXPECT_EQ(link.protocol, p::TransportProtocol::Tcp);
    EXPECT_FALSE(link.channel_open_ms);
    EXPECT_FALSE(link.handshake_ms);
    const std::vector<p::PeerFrame> frames = {
        p::OpenTcp{1, "example.com", 443, "http://proxy:3128"},
        p::OpenResult{1, true, "ok"},
        p::Data{1, p::SharedBytes::copy_of(std::string(150000, 'z'))},
        p::Close{1, "done"},
        p::UdpDatagram{2, "::1", 5353, {1, 2, 3}},
        p::Log{"hello"},
    };
    EXPECT_EQ(run(ctx, test::exchange_frames(link.stream, frames)), frames);
}

asio::awaitable<void> pump_out(PeerStream& stream, std::size_t frames, std::size_t size) {
    FrameWriteScratch scratch;
    const p::SharedBytes block = p::SharedBytes::copy_of(std::string(size, 'w'));
    for (std::size_t i = 0; i < frames; ++i) {
        const p::PeerFrame frame = p::Data{static_cast<std::uint32_t>(i), block};
        co_await write_frame(frame, stream, scratch);
    }
}

asio::awaitable<std::size_t> pump_in(PeerStream& stream, std::size_t frames) {
    FrameReader reader;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        auto frame = co_await reader.read(stream);
        if (!frame) throw common::Error("link ended early");
        const auto& data = std::get<p::Data>(*frame);
        if (data.id != i) throw common::Error("frames out of order");
        bytes += data.data.size();
    }
    co_return bytes;
}

// Reader and writer at once on the link's own strand, while the pool runs four threads.
asio::awaitable<std::size_t> full_duplex(PeerLink link) {
    using namespace asio::experimental::awaitable_operators;
    const std::size_t bytes = co_await (pump_out(link.stream, 200, 65536) && pump_in(link.stream, 200));
    co_return bytes;
}

TEST(TcpLink, FullDuplexOnAThreadPool) {
    asio::thread_pool pool(4);
    asio::io_context ctx;  // only for addresses
    const tcp::endpoint address = test::free_loopback_endpoint(ctx);
    const asio::any_io_executor signal_strand = asio::make_strand(pool);
    test::ShutdownSignal shutdown(signal_strand);
    auto listening = asio::co_spawn(
        pool, run_tcp_transport_listener(address, {echo_server(std::nullopt), shutdown.waiter()}), asio::use_future);
    std::optional<PeerLink> link;
    for (int attempt = 0; attempt < 100 && !link; ++attempt) {  // until the listener has bound
        try {
            link = asio::co_spawn(pool, connect_tcp_transport({address, std::nullopt, 5}, "near"), asio::use_future).get();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(link);
    auto ex = link->stream.get_executor();
    auto done = asio::co_spawn(ex, full_duplex(std::move(*link)), asio::use_future);
    EXPECT_EQ(done.get(), 200u * 65536u);
    asio::post(signal_strand, asio::use_future([&shutdown] { shutdown.trigger(); })).get();
    listening.get();
    pool.join();
}

TEST(TcpLink, NoTokenOnEitherSide) {
    asio::io_context ctx;
    Listener listener(ctx, std::nullopt);
    PeerLink link = run(ctx, connect_tcp_transport({listener.address, std::nullopt, 5}, "near"));
    const std::vector<p::PeerFrame> frames = {p::Log{"x"}};
    EXPECT_EQ(run(ctx, test::exchange_frames(link.stream, frames)), frames);
}

TEST(TcpLink, WrongTokenIsClosedWithoutAWelcome) {
    asio::io_context ctx;
    Listener listener(ctx, "right");
    const std::string error = error_of(ctx, connect_tcp_transport({listener.address, "wrong", 5}, "near"));
    // The listener closes at once, with the hello unread: the client sees that while
    // reading the welcome, or as a reset while still writing its hello (returned as is).
    const std::set<std::string> expected = {
        "failed to read peer handshake magic: early eof",
        "failed to read peer handshake magic: Connection reset by peer (os error 104)",
        "Connection reset by peer (os error 104)",
        "Broken pipe (os error 32)",
    };
    EXPECT_TRUE(expected.contains(error)) << error;
}

TEST(TcpLink, RefusedConnectCarriesTheSameContextTwice) {
    asio::io_context ctx;
    const tcp::endpoint closed = test::free_loopback_endpoint(ctx);
    const std::string where = common::endpoint_text(closed);
    EXPECT_EQ(error_of(ctx, connect_tcp_transport({closed, std::nullopt, 0}, "near")),
              "failed to connect direct TCP transport " + where + ": failed to connect direct TCP transport " +
                  where + ": Connection refused (os error 111)");
}

TEST(TcpLink, ConnectTimeoutOfZeroWaitsOneSecond) {
    EXPECT_EQ(effective_connect_timeout_secs(0), 1u);
    EXPECT_EQ(effective_connect_timeout_secs(7), 7u);
}

TEST(TcpListener, BindFailureNamesTheAddress) {
    asio::io_context ctx;
    tcp::acceptor taken(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto address = taken.local_endpoint();
    test::ShutdownSignal shutdown(ctx);
    EXPECT_EQ(error_of(ctx, run_tcp_transport_listener(address, {echo_server(std::nullopt), shutdown.waiter()})),
              "failed to bind node transport listener " + common::endpoint_text(address) +
                  ": Address already in use (os error 98)");
}

TEST(TcpListener, ShutdownClosesThePortButNotAcceptedLinks) {
    asio::io_context ctx;
    auto listener = std::make_unique<Listener>(ctx, std::nullopt);
    const auto address = listener->address;
    PeerLink link = run(ctx, connect_tcp_transport({address, std::nullopt, 5}, "near"));
    listener->shutdown.trigger();
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(100));
    ASSERT_EQ(listener->done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NO_THROW(listener->done.get());
    const std::vector<p::PeerFrame> frames = {p::Close{4, "still here"}};
    EXPECT_EQ(run(ctx, test::exchange_frames(link.stream, frames)), frames);
    auto probe = [](tcp::endpoint a) -> asio::awaitable<void> { co_await connect_with_timeout(a, "probe", 5); };
    EXPECT_NE(error_of(ctx, probe(address)), "no error");
}

TEST(TcpListener, WarnsOnlyWhenUnauthenticatedAndReachable) {
    const tcp::endpoint any(asio::ip::make_address("0.0.0.0"), 19080);
    const tcp::endpoint loop(asio::ip::make_address("127.0.0.2"), 19080);
    const tcp::endpoint loop6(asio::ip::make_address("::1"), 19080);
    EXPECT_EQ(unauthenticated_listener_warning("plain TCP transport listener without a token", any, false),
              "plain TCP transport listener without a token on 0.0.0.0:19080 is reachable from other hosts and "
              "accepts unauthenticated peers");
    EXPECT_FALSE(unauthenticated_listener_warning("x", any, true));
    EXPECT_FALSE(unauthenticated_listener_warning("x", loop, false));
    EXPECT_FALSE(unauthenticated_listener_warning("x", loop6, false));
}

// The accepting side on one raw connection: what it answers and how it ends.
struct Served {
    std::string server_error;
    std::vector<std::uint8_t> reply;  // bytes the client received
};

// Writes `client_bytes`, half-closes, and lets serve_peer_handshake answer.
Served serve_raw(std::vector<std::uint8_t> client_bytes, std::optional<std::string> token,
                 std::span<const p::TransportProtocol> set = p::plain_tcp_accepting_set,
                 Preamble preamble = Preamble::Plain) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    asio::write(client, asio::buffer(client_bytes));
    client.shutdown(tcp::socket::shutdown_send);
    auto srv = echo_server(std::move(token));
    srv->serve = [](PeerLink, tcp::endpoint) -> asio::awaitable<void> { co_return; };
    Served out;
    out.server_error = error_of(ctx, serve_peer_handshake(make_tcp_peer_stream(std::move(server)), {}, srv, set, preamble));
    boost::system::error_code ec;
    std::vector<std::uint8_t> buf(1 << 16);
    while (true) {
        const std::size_t n = client.read_some(asio::buffer(buf), ec);
        if (ec) break;
        out.reply.insert(out.reply.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

std::vector<std::uint8_t> hello_message(const p::PeerHello& hello) {
    const std::string body = p::encode_peer_hello(hello);
    const auto head = p::encode_handshake_head(body.size());
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> preamble(std::string_view token) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(token.size() >> 8),
                                     static_cast<std::uint8_t>(token.size())};
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

p::PeerHello offering(std::vector<p::TransportProtocol> protocols, std::uint16_t version = 1) {
    p::PeerHello hello = p::make_local_hello("c", p::TransportProtocol::Tcp);
    hello.protocols = std::move(protocols);
    hello.version = version;
    return hello;
}

// Over TLS and QUIC the token preamble is the channel's first data. A hello in its place
// (a client without the token, or of an earlier version that sent none there) is read
// whole and told why, with nothing of the node; a wrong token is refused without a byte.
TEST(AcceptingHandshake, InChannelTokenTellsAClientWithoutItWhyAndRefusesAWrongOneSilently) {
    using TP = p::TransportProtocol;
    const auto tls_hello = hello_message(offering({TP::TlsTcp}));
    const std::string refused = "peer handshake rejected: " + std::string(p::token_required_message);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Preamble preamble;
        std::string server_error;
        std::optional<std::string> welcome_message;  // nullopt: nothing written
    } cases[] = {
        {"token first", preamble("tok") + tls_hello, Preamble::InChannel, "no error", "ok"},
        {"hello without token", tls_hello, Preamble::InChannel, refused, std::string(p::token_required_message)},
        {"wrong token", preamble("bad") + tls_hello, Preamble::InChannel, "invalid token", std::nullopt},
        {"wrong token starting like the magic", std::vector<std::uint8_t>{'K', 'V', 'x', 'y'} + tls_hello,
         Preamble::InChannel, "invalid token", std::nullopt},
        {"plain TCP stays silent", tls_hello, Preamble::Plain, "invalid token", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served out = serve_raw(c.bytes, "tok", p::tls_accepting_set, c.preamble);
        EXPECT_EQ(out.server_error, c.server_error);
        if (!c.welcome_message) {
            EXPECT_TRUE(out.reply.empty());
            continue;
        }
        ASSERT_GT(out.reply.size(), p::handshake_head_size);
        const std::string body(out.reply.begin() + p::handshake_head_size, out.reply.end());
        const p::PeerWelcome welcome = p::decode_peer_welcome(body);
        EXPECT_EQ(welcome.message, *c.welcome_message);
        EXPECT_EQ(welcome.accepted.has_value(), *c.welcome_message == "ok");
        if (!welcome.accepted) {
            EXPECT_EQ(welcome.node, "");
            EXPECT_FALSE(welcome.binary_version);
        }
    }
}

TEST(AcceptingHandshake, AnswersAcrossProtocolSetsAndTokens) {
    using TP = p::TransportProtocol;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> token;
        std::span<const TP> set;
        std::string server_error;
        std::optional<TP> accepted;  // of the welcome the client got; nullopt: none or refused
        bool welcome;
    };
    const std::string long_token(1000, 'k');
    const std::string long_token_last_differs = std::string(999, 'k') + "x";
    const std::vector<Case> cases = {
        {"long token passes in chunks", preamble(long_token) + hello_message(offering({TP::Tcp})), long_token,
         p::plain_tcp_accepting_set, "no error", TP::Tcp, true},
        {"long token differing in its last byte", preamble(long_token_last_differs) + hello_message(offering({TP::Tcp})),
         long_token, p::plain_tcp_accepting_set, "invalid token", std::nullopt, false},
        {"quic,tcp with token", preamble("tok") + hello_message(offering({TP::Quic, TP::Tcp})), "tok",
         p::plain_tcp_accepting_set, "no error", TP::Tcp, true},
        {"ssh-direct first", hello_message(offering({TP::SshDirect, TP::Tcp})), std::nullopt,
         p::plain_tcp_accepting_set, "no error", TP::SshDirect, true},
        {"tls-tcp to plain", hello_message(offering({TP::TlsTcp})), std::nullopt, p::plain_tcp_accepting_set,
         "peer handshake rejected: no mutually supported peer protocol", std::nullopt, true},
        {"version 2", hello_message(offering({TP::Tcp}, 2)), std::nullopt, p::plain_tcp_accepting_set,
         "peer handshake rejected: unsupported peer version 2; expected 1", std::nullopt, true},
        {"tls set takes tls-tcp", hello_message(offering({TP::TlsTcp})), std::nullopt, p::tls_accepting_set,
         "no error", TP::TlsTcp, true},
        {"wrong token", preamble("bad") + hello_message(offering({TP::Tcp})), "tok", p::plain_tcp_accepting_set,
         "invalid token", std::nullopt, false},
        {"longer token", preamble("tok2") + hello_message(offering({TP::Tcp})), "tok",
         p::plain_tcp_accepting_set, "invalid token", std::nullopt, false},
        {"preamble cut short", {0, 3, 't'}, "tok", p::plain_tcp_accepting_set, "early eof", std::nullopt, false},
        {"length not the token's, refused before its bytes", {0, 5, 't'}, "tok", p::plain_tcp_accepting_set,
         "invalid token", std::nullopt, false},
        {"longest length to a short token", {0xff, 0xff}, "tok", p::plain_tcp_accepting_set, "invalid token",
         std::nullopt, false},
        {"preamble to a tokenless listener", preamble("tok") + hello_message(offering({TP::Tcp})), std::nullopt,
         p::plain_tcp_accepting_set, "invalid peer handshake magic", std::nullopt, false},
        {"unknown protocol name",
         [] {
             const std::string body = R"({"version":1,"node":"c","protocols":["tcp","bogus"],"features":[]})";
             const auto head = p::encode_handshake_head(body.size());
             std::vector<std::uint8_t> out(head.begin(), head.end());
             out.insert(out.end(), body.begin(), body.end());
             return out;
         }(),
         std::nullopt, p::plain_tcp_accepting_set,
         "failed to decode peer handshake: unknown variant `bogus`, expected one of `ssh-native`, "
         "`quic-native`, `quic`, `tls-tcp`, `tcp`, `ssh-direct`, `ssh-exec` at line 1 column 50",
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Served s = serve_raw(c.bytes, c.token, c.set);
        EXPECT_EQ(s.server_error, c.server_error) << c.name;
        if (!c.welcome) {
            EXPECT_TRUE(s.reply.empty()) << c.name;
            continue;
        }
        ASSERT_GE(s.reply.size(), p::handshake_head_size) << c.name;
        const std::span<const std::uint8_t> reply(s.reply.data(), s.reply.size());
        p::check_handshake_magic(reply.first<4>());
        ASSERT_EQ(p::decode_handshake_length(reply.subspan<4, 4>()), reply.size() - p::handshake_head_size);
        const p::PeerWelcome welcome = p::decode_peer_welcome(
            std::string_view(reinterpret_cast<const char*>(reply.data()) + p::handshake_head_size,
                              reply.size() - p::handshake_head_size));
        EXPECT_EQ(welcome.accepted, c.accepted) << c.name;
        EXPECT_EQ(welcome.node, "far-node");
    }
}

TEST(AcceptingHandshake, SilentPeerTimesOutReadingTheHello) {
    const Served s = [] {
        asio::io_context ctx;
        auto [client, server] = test::socket_pair(ctx);
        Served out;
        out.server_error = error_of(ctx, serve_peer_handshake(make_tcp_peer_stream(std::move(server)), {},
                                                              echo_server(std::nullopt), p::plain_tcp_accepting_set,
                                                              Preamble::Plain));
        return out;
    }();
    EXPECT_EQ(s.server_error, "read peer hello timed out after 10s");
}

TEST(ConnectingHandshake, PreambleBytesOnTheWire) {
    struct Case {
        std::optional<std::string> token;
        std::vector<std::uint8_t> starts_with;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {'K', 'V', 'N', '1'}},
        {"", {0, 0, 'K', 'V', 'N', '1'}},
        {"ab", {0, 2, 'a', 'b', 'K', 'V', 'N', '1'}},
        {std::string(65535, 't'), {0xff, 0xff, 't', 't'}},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto [client, server] = test::socket_pair(ctx);
        PeerStream stream = make_tcp_peer_stream(std::move(client));
        auto handshake = asio::co_spawn(ctx, client_peer_handshake(stream, "n", p::TransportProtocol::Tcp, c.token),
                                        asio::use_future);
        std::vector<std::uint8_t> got(c.starts_with.size());
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(100));
        asio::read(server, asio::buffer(got));
        EXPECT_EQ(got, c.starts_with);
        server.close();
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(100));
        EXPECT_THROW(handshake.get(), std::exception);
    }
}

TEST(ConnectingHandshake, OverlongTokenWritesNothing) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    PeerStream stream = make_tcp_peer_stream(std::move(client));
    EXPECT_EQ(error_of(ctx, client_peer_handshake(stream, "n", p::TransportProtocol::Tcp, std::string(65536, 't'))),
              "remote token is too long");
    stream.close();
    std::vector<std::uint8_t> buf(16);
    boost::system::error_code ec;
    EXPECT_EQ(server.read_some(asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(ConnectingHandshake, WelcomeRefusalsAsTheUserSeesThem) {
    using TP = p::TransportProtocol;
    struct Case {
        const char* name;
        TP offered;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tls-tcp to plain listener", TP::TlsTcp, "peer rejected handshake: no mutually supported peer protocol"},
        {"ssh-direct accepted", TP::SshDirect, "no error"},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        Listener listener(ctx, std::nullopt);
        auto attempt = [](tcp::endpoint address, TP offered) -> asio::awaitable<void> {
            tcp::socket socket = co_await connect_with_timeout(address, "test", 5);
            PeerStream stream = make_tcp_peer_stream(std::move(socket));
            co_await client_peer_handshake(stream, "n", offered, std::nullopt);
        };
        EXPECT_EQ(error_of(ctx, attempt(listener.address, c.offered)), c.error) << c.name;
    }
}

TEST(ConnectingHandshake, UnexpectedAcceptedProtocol) {
    // A far side that accepts "tcp" whatever was offered.
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    auto lying_server = [](tcp::socket s) -> asio::awaitable<void> {
        PeerStream stream = make_tcp_peer_stream(std::move(s));
        co_await read_peer_hello(stream, "read peer hello");
        co_await write_peer_welcome(stream, "write peer welcome",
                                    p::make_local_welcome("liar", p::TransportProtocol::Tcp, "ok"));
    };
    auto far = asio::co_spawn(ctx, lying_server(std::move(server)), asio::use_future);
    PeerStream stream = make_tcp_peer_stream(std::move(client));
    EXPECT_EQ(error_of(ctx, client_peer_handshake(stream, "n", p::TransportProtocol::SshDirect, std::nullopt)),
              "peer accepted unexpected protocol tcp");
    far.get();
}

}  // namespace
}  // namespace kestovarn::transport
