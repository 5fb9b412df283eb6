/*
 * Runs QUIC clients against a server in the same process over loopback UDP and checks handshakes,
 * flow control, time-outs and the ways streams and connections end. Apart from the deadline test,
 * tests first call start() with a stream handler, which also sets the address to connect to.
 * serve() then accepts connections, and serve_connection() accepts their streams and spawns the
 * handler for each. The client side is a coroutine that ends in a reply or an error chain to
 * compare. Handlers that do I/O catch their own exceptions, so a server-side failure shows through
 * what the client receives.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/workers.hpp"
#include "quic_fixture.hpp"
#include "support/process.hpp"
#include "support/quic_flood.hpp"
#include "transport/quic/listener.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::transport::quic::test {
namespace {

using namespace std::chrono_literals;

using StreamHandler = asio::awaitable<void> (*)(QuicBiStream);

// The loop has no exit of its own: it ends when the connection does and accept_bidi_stream throws.
// The handler is a plain function pointer, so the spawned coroutines have no closure that could go
// away under them.
asio::awaitable<void> serve_connection(QuicConnection conn, StreamHandler handler) {
    try {
        // A failed handshake throws here and ends just this coroutine; serve() goes on accepting.
        co_await wait_established(conn);
        for (;;) {
            auto stream = co_await accept_bidi_stream(conn);
            // Spawned rather than awaited, so that one slow stream does not hold up the next.
            asio::co_spawn(conn.get_executor(), handler(std::move(stream)), asio::detached);
        }
    } catch (const std::exception&) {
    }
}

// Takes a pointer, so the endpoint must outlive this coroutine; the fixture keeps it as a member.
// An empty result from accept() ends the loop.
asio::awaitable<void> serve(QuicServerEndpoint* server, StreamHandler handler) {
    while (auto conn = co_await server->accept()) {
        // Fetched before the connection is moved from: inside the co_spawn call, the order in
        // which the arguments are evaluated is not fixed.
        auto ex = conn->get_executor();
        asio::co_spawn(ex, serve_connection(std::move(*conn), handler), asio::detached);
    }
}

// The QuicBiStream stays reachable through impl(), which the reset and close handlers cast back to
// it.
PeerStream peer(QuicBiStream s) { return PeerStream(std::make_unique<QuicBiStream>(std::move(s))); }

asio::awaitable<std::string> read_to_end(PeerStream& s) {
    std::string out;
    char buf[16384];
    for (;;) {
        try {
            const auto n = co_await s.read_some(asio::buffer(buf));
            out.append(buf, n);
        } catch (const boost::system::system_error& e) {
            // The end of the stream arrives as an eof error, not as a zero count. Any other error
            // goes to the caller, so a reset cannot pass for a short reply.
            if (e.code() == asio::error::eof) co_return out;
            throw;
        }
    }
}

// Sends bytes back as they come and ends its own side once the peer has ended, so a client must
// send its FIN before it can read to the end.
asio::awaitable<void> echo(QuicBiStream stream) {
    auto s = peer(std::move(stream));
    try {
        char buf[65536];
        for (;;) {
            std::size_t n = 0;
            try {
                n = co_await s.read_some(asio::buffer(buf));
            } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::eof) throw;
                // The FIN is sent after the loop because co_await is not allowed inside a catch
                // block.
                break;
            }
            co_await write_all(s, asio::buffer(buf, n));
        }
        co_await s.shutdown_write();
    } catch (const std::exception&) {
    }
}

// Bytes of the transfer test: a position-dependent pattern, so a lost, doubled or
// reordered chunk shows.
std::uint8_t pattern_byte(std::uint64_t i) {
    // Byte i is taken from a 64-bit word chosen by i / 8: for i = 17 that is word 3, shifted right
    // by 8 bits. The + 1 keeps the first word from being zero, and the multiplication wraps by
    // design of unsigned arithmetic.
    std::uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

// Reads to the end checking the pattern; answers "ok {bytes}" or "bad at {offset}".
asio::awaitable<void> verify_sink(QuicBiStream stream) {
    auto s = peer(std::move(stream));
    try {
        std::vector<std::uint8_t> buf(256 * 1024);
        std::uint64_t at = 0;
        std::optional<std::uint64_t> bad;
        for (;;) {
            std::size_t n = 0;
            try {
                n = co_await s.read_some(asio::buffer(buf));
            } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::eof) throw;
                break;
            }
            // Comparing stops at the first mismatch but reading goes on, so the sender is not left
            // waiting for credit and still gets its answer.
            for (std::size_t i = 0; i < n && !bad; ++i) {
                if (buf[i] != pattern_byte(at + i)) bad = at + i;
            }
            // Advanced after the comparison, which needs the offset where this chunk begins.
            at += n;
        }
        // On success the total is part of the answer, so a transfer cut short with a clean end is
        // caught as well.
        const auto answer = bad ? "bad at " + std::to_string(*bad) : "ok " + std::to_string(at);
        co_await write_all(s, asio::buffer(answer));
        co_await s.shutdown_write();
    } catch (const std::exception&) {
    }
}

// Arguments are taken by value because the coroutine may still need them after the caller's
// expression has ended. The label "connect test" is what the failure and time-out messages in the
// tests contain.
asio::awaitable<QuicClientConnection> connect(udp::endpoint server, std::string name, std::vector<Der> roots,
                                              common::QuicTransportOptions options = {},
                                              std::chrono::nanoseconds timeout = 10s) {
    co_return co_await create_quic_client_endpoint(std::move(roots), "connect test", timeout, server, std::move(name),
                                                   options);
}

// Not coroutines: g++ 12 rejects braced initialiser lists inside coroutine lambdas.
std::vector<Der> ca_roots() { return {TestPki::get().ca_der}; }
// Hands its arguments to the longer overload and returns that awaitable, so default options and
// the ten-second limit apply.
asio::awaitable<QuicClientConnection> connect(udp::endpoint server, std::string name = "localhost") {
    return connect(server, std::move(name), ca_roots());
}

asio::awaitable<std::string> echo_once(QuicConnection conn, std::string text) {
    auto s = peer(co_await open_quic_bidi_stream(5s, conn, "open test stream"));
    co_await write_all(s, asio::buffer(text));
    // The echo handler ends its side only after our FIN; without this line read_to_end would not
    // finish.
    co_await s.shutdown_write();
    co_return co_await read_to_end(s);
}

class QuicEngine : public QuicTest {
protected:
    // retry_from is the number of half-open handshakes from which clients are sent a Retry first;
    // 0 asks it of the very first one.
    void start(StreamHandler handler, common::QuicTransportOptions options = {},
               std::size_t retry_from = retry_from_half_open) {
        server_ = bind_server(options, retry_from);
        address_ = server_.local_endpoint();
        // The coroutine keeps a pointer to server_, so the member must be filled in before this
        // and stay in place afterwards.
        asio::co_spawn(ioc, serve(&server_, handler), asio::detached);
    }
    // Ends the wait in serve(), whose accept() then returns empty.
    void TearDown() override { server_.stop_accepting(); }

    QuicServerEndpoint server_;
    udp::endpoint address_;
};

TEST_F(QuicEngine, HandshakeThenEchoOverOneStream) {
    start(echo);
    // A coroutine lambda reaches its captures through the closure object. The closure is a
    // temporary of this full expression, and run() blocks until the coroutine is done, so it lives
    // long enough; the same holds for the other lambdas called in place.
    auto [before, reply, after] = run([this]() -> asio::awaitable<std::tuple<bool, std::string, bool>> {
        auto client = co_await connect(address_);
        auto stream = co_await open_quic_bidi_stream(5s, client.connection, "open test stream");
        const bool received_before = stream.received_data();
        // Taken before the stream is moved into the PeerStream; the flag can still be read
        // afterwards and turns true once the echo has arrived.
        auto flag = stream.received_data_flag();
        auto s = peer(std::move(stream));
        co_await write_all(s, asio::buffer(std::string("hello quic")));
        co_await s.shutdown_write();  // our FIN; the echo still comes back
        auto text = co_await read_to_end(s);
        co_return std::tuple{received_before, text, flag->load()};
    }());
    EXPECT_FALSE(before);
    EXPECT_EQ(reply, "hello quic");
    EXPECT_TRUE(after);
}

TEST_F(QuicEngine, HandshakeFailuresNameTheLabelAndLeaveTheServerAccepting) {
    start(echo);
    const auto& pki = TestPki::get();
    struct Case {
        const char* what;
        std::string name;
        Der root;
    };
    const Case cases[] = {
        {"certificate for another name", "otherhost", pki.ca_der},
        {"foreign CA", "localhost", pki.foreign_ca_der},
    };
    for (const auto& c : cases) {
        // Has no captures: what it needs travels as by-value parameters, which the coroutine frame
        // keeps.
        auto attempt = [](udp::endpoint address, std::string name,
                          std::vector<Der> roots) -> asio::awaitable<std::vector<std::string>> {
            try {
                co_await connect(address, std::move(name), std::move(roots));
            } catch (...) {
                co_return chain_of(std::current_exception());
            }
            co_return std::vector<std::string>{"connected"};
        };
        auto chain = run(attempt(address_, c.name, {c.root}));
        // Two levels are expected: the label on the outside and the TLS reason inside. The reason
        // is searched for a fixed part, as the rest of its text may differ.
        ASSERT_EQ(chain.size(), 2u) << c.what;
        EXPECT_EQ(chain[0], "failed to connect test") << c.what;
        EXPECT_NE(chain[1].find("QUIC TLS handshake failed"), std::string::npos) << c.what << ": " << chain[1];
    }
    // Connecting by IP address checks the IP SAN.
    EXPECT_EQ(run([this]() -> asio::awaitable<std::string> {
                  // Comes after both failed handshakes on purpose, to show that they did not stop
                  // the accept loop.
                  auto client = co_await connect(address_, "127.0.0.1");
                  co_return co_await echo_once(client.connection, "after failures");
              }()),
              "after failures");
}

using kestovarn::test::QuicInitialFlood;

// A listener that makes every client prove its address: a raw Initial gets a Retry and
// nothing else, one with a token the listener never issued gets its attempt closed, and
// this build's client follows the Retry and is served.
TEST_F(QuicEngine, AListenerThatSendsEveryClientARetryServesThisBuildsClient) {
    start(echo, {}, 0);
    // Never answers its Retry, so each of the three Initials should draw one Retry and nothing
    // more.
    QuicInitialFlood raw(address_.port(), QuicInitialFlood::OnRetry::Ignore);
    raw.send(3);
    std::vector<std::uint8_t> forged(64, 0x5a);
    forged[0] = 0xb6;  // the first byte of a Retry token
    // Presents the forged token from the start. The listener has to close these attempts; a fresh
    // Retry would show up in retries(), which is expected to be 0.
    QuicInitialFlood stale(address_.port(), QuicInitialFlood::OnRetry::Follow, forged);
    stale.send(3);
    EXPECT_TRUE(kestovarn::test::eventually(
        [&] {
            // Both floods are drained on every poll, since their counters move as replies are
            // read.
            raw.drain(50ms);
            stale.drain(50ms);
            return raw.retries() == 3 && stale.closed() == 3;
        },
        10s));
    // The counts are checked again after the wait, so a failure prints the numbers and not just
    // false.
    EXPECT_EQ(raw.retries(), 3u);
    EXPECT_EQ(raw.answers(), 0u);
    EXPECT_EQ(stale.closed(), 3u);
    EXPECT_EQ(stale.retries(), 0u);
    EXPECT_EQ(run([this]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_);
                  co_return co_await echo_once(client.connection, "after a retry");
              }()),
              "after a retry");
}

// Clients at a real address that follow the Retry but never finish their handshake: the
// first few got in without one, every later one after it, and past the bound each newcomer
// closed the oldest. A client of this build still gets in, closing the oldest once more.
TEST_F(QuicEngine, HalfOpenHandshakesAreBoundedAndTheOldestGivesWay) {
    start(echo);
    QuicInitialFlood flood(address_.port(), QuicInitialFlood::OnRetry::Follow);
    // Has to be a multiple of 16, because the loop below sends in runs of 16 and would otherwise
    // send more than the totals expect.
    const std::size_t count = 3 * max_half_open_connections;
    // In runs the server answers before the next: no Initial is lost to a full socket buffer.
    for (std::size_t sent = 0; sent < count; sent += 16) {
        flood.send(16);
        flood.drain(20ms);
    }
    // Waits for at least this many closes; the exact comparisons that follow catch any surplus.
    const auto settled = [&](std::size_t closed) {
        return kestovarn::test::eventually(
            [&] {
                flood.drain(50ms);
                return flood.closed() >= closed;
            },
            10s);
    };
    // Only the bound's worth of attempts stays open. If the bound were 64, 192 attempts would
    // leave 64 open and 128 closed.
    EXPECT_TRUE(settled(count - max_half_open_connections));
    // The first retry_from_half_open attempts get in without a Retry, and each later one draws
    // exactly one.
    EXPECT_EQ(flood.retries(), count - retry_from_half_open);
    EXPECT_EQ(flood.closed(), count - max_half_open_connections);
    EXPECT_EQ(run([this]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_);
                  co_return co_await echo_once(client.connection, "past the bound");
              }()),
              "past the bound");
    // The real client needed a place as well, which cost the oldest half-open attempt its own: one
    // close more than before.
    EXPECT_TRUE(settled(count - max_half_open_connections + 1));
    EXPECT_EQ(flood.closed(), count - max_half_open_connections + 1);
}

TEST_F(QuicEngine, DeadlineBelowOneMillisecondActsAsOne) {
    // A UDP socket that never answers.
    udp::socket silent(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto chain = run([&]() -> asio::awaitable<std::vector<std::string>> {
        try {
            // A zero timeout is raised to the smallest deadline, which is why the message speaks
            // of 1 ms.
            co_await connect(silent.local_endpoint(), "localhost", ca_roots(), common::QuicTransportOptions(), 0ns);
        } catch (...) {
            co_return chain_of(std::current_exception());
        }
        co_return std::vector<std::string>{"connected"};
    }());
    EXPECT_EQ(chain, std::vector<std::string>{"connect test timed out after 1 ms"});
}

TEST_F(QuicEngine, StreamCreditIsReplenishedAsStreamsClose) {
    common::QuicTransportOptions options;
    options.max_bidi_streams = 256;
    start(echo, options);
    const int done = run([this]() -> asio::awaitable<int> {
        auto client = co_await connect(address_);
        int ok = 0;
        // One stream at a time, 300 in all against a limit of 256: from the 257th on, a stream can
        // open only if the server has given back credit for finished ones. Otherwise the
        // five-second limit in echo_once would end the wait.
        for (int i = 0; i < 300; ++i) {
            if (co_await echo_once(client.connection, "stream " + std::to_string(i)) == "stream " + std::to_string(i)) {
                ++ok;
            }
        }
        co_return ok;
    }());
    EXPECT_EQ(done, 300);
}

asio::awaitable<std::string> send_pattern(QuicConnection conn, std::uint64_t total) {
    auto s = peer(co_await open_quic_bidi_stream(5s, conn, "open transfer stream"));
    // The pattern is produced one mebibyte at a time, so memory use does not grow with the
    // transfer.
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t at = 0; at < total;) {
        const auto n = std::min<std::uint64_t>(buf.size(), total - at);
        // Uses the offset within the whole stream, the same one verify_sink counts, so the two
        // sides agree whatever sizes the reads come in.
        for (std::uint64_t i = 0; i < n; ++i) buf[i] = pattern_byte(at + i);
        co_await write_all(s, asio::buffer(buf.data(), n));
        at += n;
    }
    // verify_sink answers after it has seen this FIN.
    co_await s.shutdown_write();
    co_return co_await read_to_end(s);
}

TEST_F(QuicEngine, LargeTransferArrivesByteExact) {
    start(verify_sink);
    // 268435456 bytes. Being constexpr, it can be used in the lambda without a capture.
    constexpr std::uint64_t total = 256ull << 20;
    EXPECT_EQ(run([this]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_);
                  co_return co_await send_pattern(client.connection, total);
              }()),
              "ok " + std::to_string(total));
}

TEST_F(QuicEngine, JunkEmptyAndOversizedDatagramsLeaveTheServerServing) {
    start(echo);
    struct Junk {
        std::size_t bytes;
        // Size of each datagram in the run; 0 sends everything as one. 12345 bytes in steps of
        // 1200 make ten full datagrams and a last one of 345.
        std::uint16_t segment;
    };
    const Junk junks[] = {
        {0, 0},          // empty
        {5000, 0},       // above any packet
        {65000, 0},      // the largest a datagram gets
        {12000, 1200},   // a run the receiver reads coalesced
        {12345, 1200},   // a run with a short last datagram
        {50000, 5000},   // a run of datagrams above any packet
    };
    for (const auto& j : junks) {
        const std::vector<std::vector<std::uint8_t>> junk{std::vector<std::uint8_t>(j.bytes, 0x5a)};
        // The full count shows that the kernel took the junk, so the server really had it to deal
        // with.
        EXPECT_EQ(send_plain(address_.port(), junk, j.segment), static_cast<ssize_t>(j.bytes));
    }
    EXPECT_EQ(run([this]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_);
                  co_return co_await echo_once(client.connection, "still here");
              }()),
              "still here");
}

TEST_F(QuicEngine, SmallWindowsStillCarryEverything) {
    // Credit flows back only as the reader consumes; tiny windows make that the limit.
    common::QuicTransportOptions tiny;
    // 16 KiB per stream and 32 KiB per connection: the 4 MiB sent are 256 stream windows, so the
    // transfer stalls unless credit is renewed all the way through.
    tiny.stream_receive_window = 16384;
    tiny.receive_window = 32768;
    start(verify_sink, tiny);
    constexpr std::uint64_t total = 4ull << 20;
    EXPECT_EQ(run([this, tiny]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_, "localhost", ca_roots(), tiny);
                  co_return co_await send_pattern(client.connection, total);
              }()),
              "ok " + std::to_string(total));
}

// The timer runs on the awaiting coroutine's executor. Used with ||, the wait is cancelled when
// the other side finishes first.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The echo with the stream used from a strand beside its connection's, not inside it: steps
// run on this side's thread or, to wait, on the connection's. Reads to the FIN's 0.
asio::awaitable<void> echo_beside(QuicBiStream stream) {
    // The whole echo loop runs on this strand, so none of its stream calls starts on the
    // connection's own.
    auto beside = common::sibling_strand(co_await asio::this_coro::executor);
    auto steps = [](QuicBiStream s) -> asio::awaitable<void> {
        try {
            std::vector<std::uint8_t> buf(3000);
            for (;;) {
                // Unlike read_some, which throws eof, this call reports the end as 0, so the loop
                // needs no inner try.
                const auto n = co_await s.read_some_or_end(asio::buffer(buf));
                if (n == 0) break;
                const asio::const_buffer one[1] = {asio::buffer(buf.data(), n)};
                // write_some may take less than offered. If it takes 1000 of 3000 bytes, the next
                // round offers the 2000 that begin at offset 1000.
                for (std::size_t done = 0; done < n;) {
                    const asio::const_buffer rest[1] = {asio::buffer(one[0] + done)};
                    done += co_await s.write_some(rest);
                }
            }
            co_await s.shutdown_write();
        } catch (const std::exception&) {
        }
    };
    // Awaiting the spawned loop keeps this handler alive until the echo is finished.
    co_await asio::co_spawn(beside, steps(std::move(stream)), asio::use_awaitable);
}

// Echoes `size` pattern bytes (from `seed` on) while reading them back; true when exact.
asio::awaitable<bool> echo_pattern(QuicConnection conn, std::uint64_t seed, std::size_t size) {
    auto s = peer(co_await open_quic_bidi_stream(5s, conn, "open parallel stream"));
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(seed + i);
    auto writer = [](PeerStream& s, const std::vector<std::uint8_t>& out) -> asio::awaitable<void> {
        co_await write_all(s, asio::buffer(out));
        co_await s.shutdown_write();
    };
    auto reader = [](PeerStream& s) -> asio::awaitable<std::string> { co_return co_await read_to_end(s); };
    using namespace asio::experimental::awaitable_operators;
    // Both directions must run together. With windows smaller than the data, a writer that went
    // first would fill them, the echo would block on its unread replies, and neither side could go
    // on.
    const auto back = co_await (writer(s, out) && reader(s));
    // Comparing the sizes first keeps memcmp from reading past a reply that came back short.
    co_return back.size() == out.size() && std::memcmp(back.data(), out.data(), out.size()) == 0;
}

TEST_F(QuicEngine, ParallelStreamsOnParallelConnectionsStaySeparate) {
    start(echo);
    constexpr int connections = 4;
    constexpr int streams = 16;
    constexpr std::size_t size = 512 * 1024;
    std::vector<QuicClientConnection> clients;
    for (int c = 0; c < connections; ++c) clients.push_back(run(connect(address_)));
    std::vector<std::future<bool>> results;
    for (int c = 0; c < connections; ++c) {
        for (int i = 0; i < streams; ++i) {
            results.push_back(asio::co_spawn(
                ioc, echo_pattern(clients[c].connection, (c * streams + i) * 7919ull, size), asio::use_future));
        }
    }
    int exact = 0;
    for (auto& r : results) {
        // The wait is bounded, so a stalled stream fails the test instead of hanging it.
        ASSERT_EQ(r.wait_for(test_limit), std::future_status::ready);
        exact += r.get() ? 1 : 0;
    }
    EXPECT_EQ(exact, connections * streams);
}


TEST_F(QuicEngine, StreamsUsedBesideTheirConnectionsStrandCarryEverything) {
    // Windows far below the bytes in flight: writers wait for room and readers for bytes
    // over and over, on both ends, each operation on a thread other than its connection's.
    common::QuicTransportOptions tiny;
    // 16 KiB per stream and 64 KiB per connection, against eight streams that each carry 512 KiB
    // in both directions.
    tiny.stream_receive_window = 16384;
    tiny.receive_window = 65536;
    start(echo_beside, tiny);
    constexpr int streams = 8;
    constexpr std::size_t size = 512 * 1024;
    auto client = run(connect(address_, "localhost", ca_roots(), tiny));
    std::vector<std::future<bool>> results;
    for (int i = 0; i < streams; ++i) {
        // A strand per stream keeps each coroutine's steps in order while different streams run
        // side by side on the fixture's threads.
        results.push_back(asio::co_spawn(asio::make_strand(ioc), echo_pattern(client.connection, i * 104729ull, size),
                                         asio::use_future));
    }
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(test_limit), std::future_status::ready);
        EXPECT_TRUE(r.get());
    }
}

TEST_F(QuicEngine, AReadCancelledWhileItWaitsLeavesTheStreamWhole) {
    start(echo);
    const auto [cancelled, text, after_end] = run([this]() -> asio::awaitable<std::tuple<bool, std::string, std::string>> {
        auto client = co_await connect(address_);
        auto stream = co_await open_quic_bidi_stream(5s, client.connection, "open test stream");
        std::array<char, 64> buf{};
        // Nothing was sent, so nothing comes back: the read waits until the timer ends it.
        using namespace asio::experimental::awaitable_operators;
        // Whichever side finishes first cancels the other; index 1 means the timer won and the
        // read was cancelled. The stream is used again below, so that cancelled read must neither
        // swallow bytes nor leave the stream marked as ended.
        const auto first = co_await (stream.read_some_or_end(asio::buffer(buf)) || sleep_for(50ms));
        const asio::const_buffer hello[1] = {asio::buffer("hello", 5)};
        co_await stream.write_some(hello);
        co_await stream.shutdown_write();
        std::string got;
        while (const auto n = co_await stream.read_some_or_end(asio::buffer(buf))) got.append(buf.data(), n);
        std::string end;
        try {
            // The loop above has already consumed the end. A further read must report eof once
            // more, not wait or return bytes.
            co_await stream.read_some(asio::buffer(buf));
            end = "bytes after the end";
        } catch (const boost::system::system_error& e) {
            end = e.code() == asio::error::eof ? "eof" : e.code().message();
        }
        co_return std::tuple{first.index() == 1, got, end};
    }());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(after_end, "eof");
}

TEST_F(QuicEngine, KeepAliveHoldsAnIdleConnectionOpen) {
    common::QuicTransportOptions options;
    // The 3.5 s pause outlasts the two-second idle limit, so the echo afterwards works only if the
    // one-second keep-alives held the connection.
    options.idle_timeout_secs = 2;
    options.keep_alive_interval_secs = 1;
    start(echo, options);
    EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_, "localhost", ca_roots(), options);
                  co_await sleep_for(3500ms);
                  co_return co_await echo_once(client.connection, "still here");
              }()),
              "still here");
}

TEST_F(QuicEngine, IdleConnectionTimesOutWithoutKeepAliveInTime) {
    common::QuicTransportOptions options;
    options.idle_timeout_secs = 1;
    // Far longer than the idle limit, so no keep-alive is due before the connection times out.
    options.keep_alive_interval_secs = 300;
    start(echo, options);
    // Also after exchanges: each side's acknowledgement of a lone packet waits for the
    // answer on the connection's timer, and the timer must still serve the time-out after.
    for (const int exchanges : {0, 1, 3}) {
        // Names the number of exchanges in a failure message, as all three rounds share the same
        // assertions.
        SCOPED_TRACE(exchanges);
        auto chain = run([&]() -> asio::awaitable<std::vector<std::string>> {
            auto client = co_await connect(address_, "localhost", ca_roots(), options);
            for (int i = 0; i < exchanges; ++i) {
                if (co_await echo_once(client.connection, "ping") != "ping") co_return std::vector<std::string>{"bad echo"};
            }
            try {
                co_await accept_bidi_stream(client.connection);  // nothing comes: waits for the idle time-out
            } catch (...) {
                co_return chain_of(std::current_exception());
            }
            co_return std::vector<std::string>{"accepted"};
        }());
        EXPECT_EQ(chain, std::vector<std::string>{"QUIC connection timed out (idle)"});
    }
}

asio::awaitable<void> close_with_seven(QuicBiStream stream) {
    stream.connection().close(7);
    // Makes this a coroutine, as StreamHandler requires; the close then happens when the spawned
    // handler runs.
    co_return;
}

TEST_F(QuicEngine, PeerApplicationCloseReachesPendingOperations) {
    start(close_with_seven);
    auto chain = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto client = co_await connect(address_);
        auto s = peer(co_await open_quic_bidi_stream(5s, client.connection, "open test stream"));
        // Opening a QUIC stream sends nothing by itself. The byte is what makes the server see the
        // stream and start the handler that closes the connection.
        co_await write_all(s, asio::buffer(std::string("x")));
        std::vector<std::string> errors;
        try {
            co_await read_to_end(s);
        } catch (...) {
            errors.push_back(chain_of(std::current_exception()).front());
        }
        try {
            // Tried after the read has failed: a call made on the closed connection must report
            // the same reason as the one that was waiting.
            co_await accept_quic_bidi_stream(client.connection);
        } catch (...) {
            errors.push_back(chain_of(std::current_exception()).front());
        }
        co_return errors;
    }());
    const std::string closed = "QUIC connection closed by peer: application error 0x7";
    EXPECT_EQ(chain, (std::vector<std::string>{closed, closed}));
}

asio::awaitable<void> report_reset(QuicBiStream stream) {
    auto s = peer(std::move(stream));
    std::string answer;
    char buf[64];
    try {
        co_await s.read_some(asio::buffer(buf));
        // Tells the client that this handler holds the stream, so that the reset meets a reader
        // already at work on it.
        co_await write_all(s, asio::buffer(std::string("go")));
        // Leaves only by an exception, whose text becomes the answer.
        for (;;) co_await s.read_some(asio::buffer(buf));
    } catch (const std::exception& e) {
        answer = e.what();
    }
    // The answer goes out on a stream of our own.
    try {
        // The first stream has been reset and cannot carry a reply, so one is opened from this end
        // on the same connection.
        auto reply = peer(co_await open_bidi_stream(static_cast<QuicBiStream*>(s.impl())->connection()));
        co_await write_all(reply, asio::buffer(answer));
        co_await reply.shutdown_write();
        // Stays with the reply stream until the client's side of it ends, rather than letting go
        // right after sending.
        co_await read_to_end(reply);
    } catch (const std::exception&) {
    }
}

TEST_F(QuicEngine, ResetCarriesTheApplicationCode) {
    start(report_reset);
    EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
                  auto client = co_await connect(address_);
                  auto stream = co_await open_quic_bidi_stream(5s, client.connection, "open test stream");
                  auto s = peer(std::move(stream));
                  co_await write_all(s, asio::buffer(std::string("partial")));
                  char go[2];
                  co_await read_exact(s, asio::buffer(go));  // the peer has the stream now
                  // reset() takes no argument; the code in the expected text is the one it sends
                  // by itself.
                  static_cast<QuicBiStream*>(s.impl())->reset();
                  auto answer = peer(co_await accept_bidi_stream(client.connection));
                  co_return co_await read_to_end(answer);
              }()),
              "QUIC stream reset by peer (code 0x5150)");
}

TEST_F(QuicEngine, StreamKeepsItsConnectionAfterTheCallerLetsGo) {
    start(echo);
    EXPECT_EQ(run([&]() -> asio::awaitable<std::string> {
                  // Declared outside the inner block so that the stream outlives the client object
                  // it came from.
                  std::optional<PeerStream> s;
                  {
                      auto client = co_await connect(address_);
                      s.emplace(peer(co_await open_quic_bidi_stream(5s, client.connection, "open test stream")));
                  }  // connection and endpoint handles dropped here
                  co_await write_all(*s, asio::buffer(std::string("kept")));
                  co_await s->shutdown_write();
                  co_return co_await read_to_end(*s);
              }()),
              "kept");
}

// Direct writes (try_write_now, on the writer's own thread) beside the queued path, from
// several threads at once while acknowledgements and the peer's answers arrive.
asio::awaitable<void> reset_midway(QuicBiStream stream) {
    auto s = peer(std::move(stream));
    try {
        std::vector<std::uint8_t> buf(64 * 1024);
        // Takes a quarter of the 1 MiB each writer sends, so the reset lands while the writer
        // still has data to send.
        for (std::size_t got = 0; got < 256 * 1024;) got += co_await s.read_some(asio::buffer(buf));
        static_cast<QuicBiStream*>(s.impl())->reset();
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> close_midway(QuicBiStream stream) {
    auto s = peer(std::move(stream));
    try {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (std::size_t got = 0; got < 256 * 1024;) got += co_await s.read_some(asio::buffer(buf));
        // Closes the connection under all its streams, so writers whose own handler has not got
        // this far fail as well.
        static_cast<QuicBiStream*>(s.impl())->connection().close(9);
    } catch (const std::exception&) {
    }
}

struct DirectWriteOutcome {
    std::string outcome;        // the sink's answer, or the root of the first error
    std::uint64_t direct = 0;   // bytes try_write_now took
};

// Sends `size` pattern bytes in pieces of varied size, each as two buffers (a frame's
// header and payload), offered to try_write_now first; what it leaves goes by write_some.
asio::awaitable<DirectWriteOutcome> write_directly(QuicConnection conn, std::size_t size) {
    DirectWriteOutcome r;
    try {
        auto s = peer(co_await open_quic_bidi_stream(5s, conn, "open direct stream"));
        std::vector<std::uint8_t> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
        // Pieces run 1, 998, 1995 and so on up to 6996 at most, so their edges keep shifting
        // against packet and window limits. The first piece of one byte also gives an empty first
        // buffer, since 1 / 2 is 0.
        std::size_t piece = 1;
        for (std::size_t at = 0; at < size;) {
            const auto n = std::min(size - at, piece);
            piece = piece % 6000 + 997;
            const std::array<asio::const_buffer, 2> parts{asio::buffer(out.data() + at, n / 2),
                                                          asio::buffer(out.data() + at + n / 2, n - n / 2)};
            // No result counts as zero bytes taken, and the whole piece then goes by write_some.
            std::size_t done = s.try_write_now(parts).value_or(WrittenNow{}).bytes;
            r.direct += done;
            // This call may fall short too. The offset then advances by what was really taken and
            // the next piece starts there, so no byte is skipped or sent twice.
            if (done < n) done += co_await s.write_some(asio::buffer(out.data() + at + done, n - done));
            at += done;
        }
        co_await s.shutdown_write();
        r.outcome = co_await read_to_end(s);
    } catch (...) {
        // Keeps the innermost message, which names how the peer ended the stream, whatever context
        // was wrapped around it.
        r.outcome = chain_of(std::current_exception()).back();
    }
    co_return r;
}

struct DirectWriteCase {
    const char* name;
    StreamHandler handler;
    std::uint64_t stream_window;  // the server's receive window per stream; 0: the default
    std::vector<std::string> outcomes;  // any of these, for every stream
    bool direct_writes_seen;           // whether some bytes must have gone directly
};

class QuicDirectWrites : public QuicEngine, public ::testing::WithParamInterface<DirectWriteCase> {};

TEST_P(QuicDirectWrites, FromManyThreadsArriveWholeAndInOrderOrFailAsThePeerEnded) {
    const auto& c = GetParam();
    common::QuicTransportOptions options;
    if (c.stream_window != 0) {
        options.stream_receive_window = c.stream_window;
        // Four stream windows for eight streams: at 16384 that is 65536 for the connection, so
        // streams compete for its credit as well as using up their own.
        options.receive_window = 4 * c.stream_window;
    }
    start(c.handler, options);
    constexpr int streams = 8;
    // 1048576 bytes, the number spelled out in the "ok" outcomes of the cases; the two have to
    // change together.
    constexpr std::size_t size = 1 << 20;
    auto client = run(connect(address_, "localhost", ca_roots(), options));
    std::vector<std::future<DirectWriteOutcome>> results;
    // Each writer on a strand of its own: the fixture's threads run them side by side,
    // apart from the connection's strand.
    for (int i = 0; i < streams; ++i) {
        results.push_back(asio::co_spawn(asio::make_strand(ioc), write_directly(client.connection, size), asio::use_future));
    }
    std::uint64_t direct = 0;
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(test_limit), std::future_status::ready);
        const auto got = r.get();
        // More than one outcome can be right: when the peer resets midway, the writer may learn of
        // it as a stop or as a reset, whichever reaches it first.
        EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), got.outcome), c.outcomes.end()) << got.outcome;
        direct += got.direct;
    }
    // False makes no demand at all: with little credit, direct writes may or may not get through.
    if (c.direct_writes_seen) {
        EXPECT_GT(direct, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, QuicDirectWrites,
    ::testing::Values(
        DirectWriteCase{"ReadsEverything", verify_sink, 0, {"ok 1048576"}, true},
        // The peer's credit runs out again and again: writes fall back to the queued path.
        DirectWriteCase{"GivesLittleCredit", verify_sink, 16384, {"ok 1048576"}, false},
        DirectWriteCase{"ResetsTheStreamMidway",
                        reset_midway,
                        16384,
                        {"QUIC stream stopped by peer (code 0x5150)", "QUIC stream reset by peer (code 0x5150)"},
                        false},
        DirectWriteCase{"ClosesTheConnectionMidway",
                        close_midway,
                        16384,
                        {"QUIC connection closed by peer: application error 0x9"},
                        false}),
    [](const ::testing::TestParamInfo<DirectWriteCase>& info) { return std::string(info.param.name); });

// A UDP relay between one client and the server that can start dropping everything,
// as a peer that vanishes without a word.
struct Relay : std::enable_shared_from_this<Relay> {
    // Clients talk to the outer socket, and the server sees the inner one as its client. An
    // instance must be owned by a shared_ptr, because start() and stop() call shared_from_this().
    explicit Relay(asio::io_context& ioc, udp::endpoint server)
        : strand(asio::make_strand(ioc)),
          outer(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          inner(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          server(server) {}

    // Holding the relay by shared_ptr keeps its sockets alive as long as this loop runs, even
    // after the test has let go of it.
    static asio::awaitable<void> client_to_server(std::shared_ptr<Relay> r) {
        std::vector<char> buf(65536);
        for (;;) {
            udp::endpoint from;
            const auto n = co_await r->outer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            // Remembered for the way back. The server first hears of the client through this
            // relay, so the address is set before there is any reply to pass on.
            r->client = from;
            // Datagrams are still received while dropping, and then discarded without a sign to
            // either end.
            if (!r->dropping)
                co_await r->inner.async_send_to(asio::buffer(buf.data(), n), r->server, asio::use_awaitable);
        }
    }
    static asio::awaitable<void> server_to_client(std::shared_ptr<Relay> r) {
        std::vector<char> buf(65536);
        for (;;) {
            udp::endpoint from;
            const auto n = co_await r->inner.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            if (!r->dropping)
                co_await r->outer.async_send_to(asio::buffer(buf.data(), n), r->client, asio::use_awaitable);
        }
    }
    void start() {
        asio::co_spawn(strand, client_to_server(shared_from_this()), asio::detached);
        asio::co_spawn(strand, server_to_client(shared_from_this()), asio::detached);
    }
    void stop() {
        // The sockets are used on the strand, so they are closed there as well. Closing makes both
        // pending receives fail, which ends the loops and releases their hold on the relay.
        asio::post(strand, [self = shared_from_this()] {
            self->outer.close();
            self->inner.close();
        });
    }

    // Must stay ahead of the sockets: members are initialised in order of declaration, and both
    // sockets are built on this strand.
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket outer;
    udp::socket inner;
    udp::endpoint server;
    udp::endpoint client;
    // Atomic because the test sets it from outside the strand that reads it.
    std::atomic<bool> dropping = false;
};

TEST_F(QuicEngine, PeerThatVanishesEndsInTheIdleTimeout) {
    common::QuicTransportOptions options;
    options.idle_timeout_secs = 2;
    // Keep-alives go on being sent after the relay starts dropping, but nothing answers them, so
    // they must not hold the connection open by themselves.
    options.keep_alive_interval_secs = 1;
    start(echo, options);
    auto relay = std::make_shared<Relay>(ioc, address_);
    relay->start();
    auto chain = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto client = co_await connect(relay->outer.local_endpoint(), "localhost", ca_roots(), options);
        // One full exchange first, so the time-out below concerns a working connection and not a
        // failed handshake.
        co_await echo_once(client.connection, "while here");
        relay->dropping = true;
        try {
            co_await echo_once(client.connection, "gone");
        } catch (...) {
            co_return chain_of(std::current_exception());
        }
        co_return std::vector<std::string>{"echoed"};
    }());
    relay->stop();
    EXPECT_EQ(chain, std::vector<std::string>{"QUIC connection timed out (idle)"});
}

}  // namespace
}  // namespace kestovarn::transport::quic::test
