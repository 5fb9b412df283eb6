// Frames over real loopback sockets and over a stream that takes a few bytes per write.
#include <gtest/gtest.h>

#include <malloc.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "loopback.hpp"
#include "transport/frame_io.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::transport {
namespace {

namespace p = protocol;
using asio::ip::tcp;
using test::run;

// CarriesEveryKindOverLoopbackTcp counts on the two Data entries: together they give data_frames 2
// and data_bytes 200000, because the empty one counts as a frame but adds no bytes. Another Data
// entry here changes those numbers.
std::vector<p::PeerFrame> one_of_each_kind() {
    return {
        p::OpenTcp{1, "example.com", 443, std::nullopt},
        p::OpenTcp{3, "10.0.0.1", 22, "socks5h://user@proxy:1080"},
        p::OpenResult{1, true, "ok"},
        p::Data{1, p::SharedBytes::copy_of(std::string(200000, 'd'))},
        p::Data{1, {}},
        p::Close{1, "eof"},
        p::UdpDatagram{9, "8.8.8.8", 53, {0xde, 0xad}},
        p::Log{"line from the far side"},
    };
}

// A queue of frames as the writer task sees it: take without waiting.
auto take_from(std::deque<p::PeerFrame>& queue) {
    // Holds the queue by reference, so the deque must outlive the batch write that calls this.
    return [&queue]() -> std::optional<p::PeerFrame> {
        if (queue.empty()) return std::nullopt;
        // Move out before pop_front(), which destroys the element that front() refers to.
        p::PeerFrame f = std::move(queue.front());
        queue.pop_front();
        return f;
    };
}

// An empty result from read() ends the loop. A read error passes straight through to the caller,
// and the frames gathered so far are lost with it.
asio::awaitable<std::vector<p::PeerFrame>> read_all(PeerStream& stream) {
    FrameReader reader;
    std::vector<p::PeerFrame> frames;
    while (auto f = co_await reader.read(stream)) frames.push_back(std::move(*f));
    co_return frames;
}

// Needs at least one frame, since front() and begin() + 1 are taken without a check. It makes a
// single write_frame_batch call, and a batch stops at 32 frames, so anything beyond that would
// stay in the local queue unsent. Taking the vector by value leaves the caller's copy intact for
// the comparison afterwards.
asio::awaitable<FrameBatchStats> send_all(PeerStream& stream, std::vector<p::PeerFrame> frames) {
    std::deque<p::PeerFrame> queue(frames.begin() + 1, frames.end());
    FrameWriteScratch scratch;
    auto take = take_from(queue);
    FrameBatchStats stats = co_await write_frame_batch(std::move(frames.front()), take, stream, scratch);
    // Gives the reading side its end of stream; without it read_all would wait for another frame.
    co_await stream.shutdown_write();
    co_return stats;
}

TEST(FrameLink, CarriesEveryKindOverLoopbackTcp) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    PeerStream a = make_tcp_peer_stream(std::move(client));
    PeerStream b = make_tcp_peer_stream(std::move(server));
    const auto frames = one_of_each_kind();
    // The whole batch is written before anyone reads, so it has to fit in the socket buffers.
    // Tests with more data spawn the sender beside the reader instead.
    const FrameBatchStats stats = run(ctx, send_all(a, frames));
    EXPECT_EQ(stats.frames, frames.size());
    EXPECT_EQ(stats.flushes, 1u);
    EXPECT_EQ(stats.data_frames, 2u);
    EXPECT_EQ(stats.data_bytes, 200000u);
    EXPECT_GE(stats.vectored_writes, 1u);
    EXPECT_EQ(run(ctx, read_all(b)), frames);
}

TEST(FrameLink, ManyDataFramesKeepTheirBytesAcrossSlabBlocks) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    PeerStream a = make_tcp_peer_stream(std::move(client));
    PeerStream b = make_tcp_peer_stream(std::move(server));
    std::vector<p::PeerFrame> frames;
    // Stays below the 32-frame batch limit, and 'a' + 30 is 127, the last value a signed char
    // holds. Payloads grow from 100000 to 130000 bytes: the first three come to 303000, so the
    // third already crosses the end of a 300000-byte block.
    for (int i = 0; i < 31; ++i) {
        frames.push_back(p::Data{static_cast<std::uint32_t>(i),
                                 p::SharedBytes::copy_of(std::string(100000 + i * 1000, static_cast<char>('a' + i)))});
    }
    auto reader = [](PeerStream& s) -> asio::awaitable<std::vector<p::PeerFrame>> {
        FrameReader r(300000);  // small blocks: payloads straddle block ends
        std::vector<p::PeerFrame> got;
        while (auto f = co_await r.read(s)) got.push_back(std::move(*f));
        co_return got;
    };
    // co_spawn only queues the sender; the run() below drives both sides on one thread, so the
    // reader drains the socket whenever the sender finds it full.
    auto sent = asio::co_spawn(ctx, send_all(a, frames), asio::use_future);
    // The FrameReader is destroyed when its coroutine ends, before this comparison, so the
    // payloads must keep their own memory alive.
    EXPECT_EQ(run(ctx, reader(b)), frames);  // views stay valid while the reader goes on
    // Rethrows whatever the sender failed with, which would otherwise go unnoticed.
    sent.get();
}

// Writes raw bytes, ends the stream, then reads frames until the first error.
struct RawCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Frames decoded before the clean end or the first error.
    std::size_t frames_before;
    std::vector<std::string> error_chain;  // empty: clean end of stream
};

// Nine bytes in all. The tests below use kind 3 for Data, 4 for Close and 6 for Log; 9 is a kind
// the reader does not know.
std::vector<std::uint8_t> header(std::uint8_t kind, std::uint32_t id, std::uint32_t len) {
    const auto h = p::encode_frame_header({kind, id, len});
    return {h.begin(), h.end()};
}

// The left side is taken by value, so a chain of + keeps appending to one temporary vector.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stream that stops inside a header counts as a clean end, while one that stops inside a payload
// is an error.
TEST(FrameReader, EndsAndErrorsOnRawInput) {
    // The length 4 covers a two-byte string length (0, 2) and "hi". The bad close payload below
    // announces 5 bytes with the same string length: 5 - 2 - 2 leaves the one trailing byte in its
    // message.
    const auto close_ok = header(4, 1, 4) + std::vector<std::uint8_t>{0, 2, 'h', 'i'};
    // The too-large case sends just two payload bytes, so the refusal has to come from the header
    // alone. The unknown kind is followed by a good frame, yet its count is 0 because reading
    // stops at the first error.
    const std::vector<RawCase> cases = {
        {"nothing", {}, 0, {}},
        {"between frames", close_ok, 1, {}},
        {"one header byte", close_ok + std::vector<std::uint8_t>{3}, 1, {}},
        {"eight header bytes", close_ok + std::vector<std::uint8_t>(8, 0), 1, {}},
        {"too large", header(3, 1, 16777217) + std::vector<std::uint8_t>{1, 2}, 0, {"frame too large: 16777217"}},
        {"unknown kind read whole", header(9, 1, 5) + std::vector<std::uint8_t>(5, 0) + close_ok, 0,
         {"unknown frame type 9"}},
        {"data cut short", header(3, 1, 10) + std::vector<std::uint8_t>(4, 0), 0,
         {"failed to read frame payload: early eof"}},
        {"close cut short", header(4, 1, 10) + std::vector<std::uint8_t>(4, 0), 0,
         {"failed to read frame payload", "early eof"}},
        {"bad close payload", header(4, 1, 5) + std::vector<std::uint8_t>{0, 2, 'a', 'b', 'c'}, 0,
         {"frame payload has 1 trailing bytes"}},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto [client, server] = test::socket_pair(ctx);
        // A blocking write with no reader yet is fine here, as the cases are a few dozen bytes at
        // most.
        asio::write(client, asio::buffer(c.bytes));
        // Half-closes the connection so the reader meets the end right after these bytes instead
        // of waiting for more.
        client.shutdown(tcp::socket::shutdown_send);
        PeerStream stream = make_tcp_peer_stream(std::move(server));
        // Counts through a reference because a return value would be lost when read() throws.
        auto read_until_error = [](PeerStream& s, std::size_t& frames) -> asio::awaitable<void> {
            FrameReader reader;
            while (co_await reader.read(s)) ++frames;
        };
        std::size_t frames = 0;
        // Stays empty when nothing is thrown, which is how a clean end matches an empty
        // error_chain.
        std::vector<std::string> chain;
        try {
            run(ctx, read_until_error(stream, frames));
        } catch (const std::exception& e) {
            chain = common::error_chain(e);
        }
        EXPECT_EQ(frames, c.frames_before) << c.name;
        EXPECT_EQ(chain, c.error_chain) << c.name;
    }
}

// The same reader goes on after the error, so the second read shows where the first one stopped.
// Had the five 0xee bytes been left in the stream, the next header would start with one of them
// and not with kind 3.
TEST(FrameReader, UnknownKindConsumesItsPayloadFirst) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    const auto bytes = header(9, 1, 5) + std::vector<std::uint8_t>(5, 0xee) + header(3, 2, 0);
    asio::write(client, asio::buffer(bytes));
    PeerStream stream = make_tcp_peer_stream(std::move(server));
    FrameReader reader;
    EXPECT_EQ(test::error_of(ctx, reader.read(stream)), "unknown frame type 9");
    auto next = run(ctx, reader.read(stream));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, p::PeerFrame(p::Data{2, {}}));
}

// 16777216 is the largest payload accepted; the raw input test refuses one byte more. 65535 is the
// longest string a two-byte length can describe.
TEST(FrameReader, AcceptsThe16MiBLimit) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    PeerStream a = make_tcp_peer_stream(std::move(client));
    PeerStream b = make_tcp_peer_stream(std::move(server));
    const std::vector<p::PeerFrame> frames = {p::Data{1, p::SharedBytes::copy_of(std::string(16777216, 'x'))},
                                              p::Log{std::string(65535, 'l')}};
    auto sent = asio::co_spawn(ctx, send_all(a, frames), asio::use_future);
    EXPECT_EQ(run(ctx, read_all(b)), frames);
    sent.get();
}

// Heap bytes in use, mapped chunks included.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    // A large block may be mapped on its own and then counts in hblkhd, not in uordblks, so
    // leaving that field out could hide the blocks this test looks for.
    return info.uordblks + info.hblkhd;
}

asio::awaitable<std::size_t> held_while_tail_is_kept(PeerStream& stream, std::size_t baseline) {
    FrameReader reader;
    // Each large frame is dropped at the end of its pass, so after the loop nothing here refers to
    // a large payload.
    for (int i = 0; i < 2; ++i) {
        auto big = co_await reader.read(stream);
        EXPECT_EQ(std::get<p::Data>(*big).data.size(), 16777216u);
    }
    auto tail = co_await reader.read(stream);  // kept while we measure
    EXPECT_EQ(std::get<p::Data>(*tail).data.text(), "tail");
    // Subtracting the smaller of the two values keeps the unsigned result from wrapping: with a
    // baseline of 40 MB, a heap of 41 gives 1 and a heap of 38 gives 0.
    co_return heap_in_use() - std::min(heap_in_use(), baseline);
}

// After large frames a link holds about one ordinary block again, and a small payload
// someone keeps does not keep a large block alive.
TEST(FrameReader, LargeFramesLeaveNoLargeBlockBehind) {
    asio::io_context ctx;
    auto [client, server] = test::socket_pair(ctx);
    PeerStream a = make_tcp_peer_stream(std::move(client));
    PeerStream b = make_tcp_peer_stream(std::move(server));
    const auto big = p::SharedBytes::copy_of(std::string(16777216, 'x'));
    const std::vector<p::PeerFrame> frames = {p::Data{1, big}, p::Data{1, big},
                                              p::Data{1, p::SharedBytes::copy_of(std::string_view("tail"))}};
    // Taken after the frames are built, so the test's own 16 MiB payload is not charged to the
    // reader.
    const std::size_t baseline = heap_in_use();
    auto sent = asio::co_spawn(ctx, send_all(a, frames), asio::use_future);
    const std::size_t held = run(ctx, held_while_tail_is_kept(b, baseline));
    // A single 16 MiB block left behind would be four times this limit.
    EXPECT_LT(held, 4u * 1024 * 1024);
    sent.get();
}

// Accepts at most `per_call` bytes per write call, across buffers like writev.
class TrickleStream final : public PeerStreamImpl {
public:
    // The references point into the caller's Trickle, which must outlive the stream; the tests
    // declare it first so that it is destroyed last.
    TrickleStream(asio::any_io_executor ex, std::size_t per_call, std::vector<std::uint8_t>& sink,
                  std::vector<std::size_t>& calls, std::size_t& flushes)
        : ex_(std::move(ex)), per_call_(per_call), sink_(sink), calls_(calls), flushes_(flushes) {}
    asio::any_io_executor get_executor() override { return ex_; }
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer) override { co_return 0; }
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        std::size_t left = per_call_, n = 0;
        for (const auto& b : buffers) {
            const std::size_t take = std::min(left, b.size());
            const auto* at = static_cast<const std::uint8_t*>(b.data());
            sink_.insert(sink_.end(), at, at + take);
            left -= take;
            n += take;
            // With per_call_ 0 this stops at the first buffer with nothing taken, and the call
            // reports 0 bytes.
            if (left == 0) break;
        }
        calls_.push_back(n);
        co_return n;
    }
    // Matches write_some, which walks all buffers it is given; the batch test relies on a whole
    // batch arriving in one call.
    bool native_vectored_writes() const override { return true; }
    asio::awaitable<void> flush() override {
        ++flushes_;
        co_return;
    }
    asio::awaitable<void> shutdown_write() override { co_return; }
    void close() noexcept override {}

private:
    asio::any_io_executor ex_;
    std::size_t per_call_;
    std::vector<std::uint8_t>& sink_;
    std::vector<std::size_t>& calls_;
    std::size_t& flushes_;
};

struct Trickle {
    asio::io_context ctx;
    std::vector<std::uint8_t> sink;
    std::vector<std::size_t> calls;
    std::size_t flushes = 0;
    PeerStream stream(std::size_t per_call) {
        return PeerStream(std::make_unique<TrickleStream>(ctx.get_executor(), per_call, sink, calls, flushes));
    }
};

// write_frame may refuse a frame before its first co_await: run it inside a coroutine.
asio::awaitable<std::size_t> write_one(p::PeerFrame frame, PeerStream& stream) {
    // Lives in this coroutine's frame next to the frame parameter, so both last until the write
    // has finished.
    FrameWriteScratch scratch;
    co_return co_await write_frame(frame, stream, scratch);
}

// 9 header and 6 payload bytes go out as 4, 4, 4 and 3. The third call carries the last header
// byte and three payload bytes, so one write spans both buffers.
TEST(FrameWriter, FourBytesPerCallTakesFourCalls) {
    Trickle t;
    PeerStream s = t.stream(4);
    const std::vector<std::uint8_t> hdr(9, 1), payload(6, 2);
    EXPECT_EQ(run(t.ctx, write_frame_parts(s, hdr, payload)), 4u);
    EXPECT_EQ(t.calls, (std::vector<std::size_t>{4, 4, 4, 3}));
    EXPECT_EQ(t.sink, hdr + payload);
}

TEST(FrameWriter, EmptyDataIsOneHeaderWrite) {
    Trickle t;
    PeerStream s = t.stream(1 << 20);
        EXPECT_EQ(run(t.ctx, write_one(p::Data{7, {}}, s)), 1u);
    EXPECT_EQ(t.sink, header(3, 7, 0));
}

// 70000 does not fit the two-byte string length. Refusing before the first write keeps half a
// frame off the stream.
TEST(FrameWriter, OverlongStringWritesNothing) {
    Trickle t;
    PeerStream s = t.stream(1 << 20);
        EXPECT_EQ(test::error_of(t.ctx, write_one(p::Close{1, std::string(70000, 'r')}, s)), "string too long");
    EXPECT_TRUE(t.sink.empty());
}

// A write that makes no progress has to end in an error, because retrying it would loop forever.
TEST(FrameWriter, ZeroByteWriteFails) {
    Trickle t;
    PeerStream s = t.stream(0);
        EXPECT_EQ(test::error_of(t.ctx, write_one(p::Log{"x"}, s)), "failed to write frame");
}

TEST(FrameWriter, BatchTakesAtMost32FramesAsOneWriteAndFlushesOnce) {
    struct Case {
        std::size_t queued, frames, left;
    };
    // The first frame is passed separately and counts towards the limit: of 40 queued frames 31
    // are taken, which makes 32 written and 9 left.
    for (const Case c : {Case{40, 32, 9}, Case{3, 4, 0}, Case{0, 1, 0}}) {
        Trickle t;
        PeerStream s = t.stream(1 << 20);
        std::deque<p::PeerFrame> queue;
        std::vector<std::uint8_t> expected = header(4, 1, 7) + std::vector<std::uint8_t>{0, 5, 'f', 'i', 'r', 's', 't'};
        for (std::size_t i = 0; i < c.queued; ++i) queue.push_back(p::Data{1, p::SharedBytes::copy_of("abc")});
        for (std::size_t i = 1; i < c.frames; ++i) expected = expected + header(3, 1, 3) + std::vector<std::uint8_t>{'a', 'b', 'c'};
        FrameWriteScratch scratch;
        // The Close frame and the taker are temporaries of this full expression, so they live
        // until run() returns.
        const FrameBatchStats stats =
            run(t.ctx, write_frame_batch(p::Close{1, "first"}, take_from(queue), s, scratch));
        EXPECT_EQ(stats.frames, c.frames);
        EXPECT_EQ(stats.data_frames, c.frames - 1);
        EXPECT_EQ(stats.data_bytes, 3 * (c.frames - 1));
        EXPECT_EQ(stats.vectored_writes, 1u);
        // One call with the full size shows that headers and payloads of the whole batch went out
        // together.
        EXPECT_EQ(t.calls, (std::vector<std::size_t>{expected.size()}));
        EXPECT_EQ(t.sink, expected);
        EXPECT_EQ(stats.flushes, 1u);
        EXPECT_EQ(t.flushes, 1u);
        EXPECT_EQ(queue.size(), c.left);
    }
}

// Short writes resume mid-buffer; Data payloads are sent from their own bytes.
TEST(FrameWriter, BatchSurvivesShortWritesAndRefusesBadFramesBeforeWriting) {
    Trickle t;
    PeerStream s = t.stream(5);
    const auto payload = p::SharedBytes::copy_of("0123456789");
    std::deque<p::PeerFrame> queue = {p::Data{2, {}}, p::Log{"xy"}};
    FrameWriteScratch scratch;
    const FrameBatchStats stats = run(t.ctx, write_frame_batch(p::Data{2, payload}, take_from(queue), s, scratch));
    const auto expected = header(3, 2, 10) + std::vector<std::uint8_t>(payload.data(), payload.data() + 10) +
                          header(3, 2, 0) + header(6, 0, 4) + std::vector<std::uint8_t>{0, 2, 'x', 'y'};
    EXPECT_EQ(t.sink, expected);
    // 19 bytes for the first frame, 9 for the empty one and 13 for the Log make 41; at five per
    // call, (41 + 4) / 5 rounds up to 9 calls.
    EXPECT_EQ(stats.vectored_writes, (expected.size() + 4) / 5);
    // An emptied scratch holds no payloads between batches; the second half of the test reuses it.
    EXPECT_TRUE(scratch.frames.empty());

    Trickle refused;
    PeerStream r = refused.stream(1 << 20);
    std::deque<p::PeerFrame> bad = {p::Close{1, std::string(70000, 'r')}};
    // The first frame is valid, yet nothing of it reaches the sink: the batch is checked as a
    // whole before any byte is written.
    EXPECT_EQ(test::error_of(refused.ctx, write_frame_batch(p::Log{"fine"}, take_from(bad), r, scratch)),
              "string too long");
    EXPECT_TRUE(refused.sink.empty());
    EXPECT_EQ(refused.flushes, 0u);
}

}  // namespace
}  // namespace kestovarn::transport
