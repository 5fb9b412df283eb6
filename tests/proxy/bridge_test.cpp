// The local end of a link over a scripted stream: how incoming frames are routed, and
// how the bridge ends when the link ends or its writer fails.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/error.hpp"
#include "common/workers.hpp"
#include "proxy/bridge.hpp"
#include "proxy/control.hpp"
#include "proxy/tunnel.hpp"
#include "support/process.hpp"
#include "transport/frame_io.hpp"
#include "transport/tcp.hpp"
#include "support.hpp"

namespace kestovarn::proxy::test {
namespace {

using protocol::PeerFrame;

std::string encode(const PeerFrame& frame) {
    std::vector<std::uint8_t> payload;
    const auto e = protocol::encode_frame_payload(frame, payload);
    const auto header =
        protocol::encode_frame_header({e.kind, e.stream_id, static_cast<std::uint32_t>(payload.size())});
    return std::string(header.begin(), header.end()) + std::string(payload.begin(), payload.end());
}

// Input scripted by the test (an empty string is the end of the stream); output kept.
class ScriptedStream : public transport::PeerStreamImpl {
public:
    struct Shared {
        Shared() : input(64) {}
        BoundedQueue<std::string> input;
        std::atomic<bool> fail_writes{false};
        std::mutex mutex;
        std::string output;
    };
    ScriptedStream(asio::any_io_executor ex, std::shared_ptr<Shared> shared) : ex_(ex), shared_(std::move(shared)) {}

    asio::any_io_executor get_executor() override { return ex_; }
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        while (pending_.empty()) {
            auto chunk = co_await shared_->input.pop();
            if (!chunk || chunk->empty()) throw boost::system::system_error(asio::error::eof);
            pending_ = std::move(*chunk);
        }
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::memcpy(buffer.data(), pending_.data(), n);
        pending_.erase(0, n);
        co_return n;
    }
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        if (shared_->fail_writes) throw boost::system::system_error(asio::error::broken_pipe);
        std::size_t n = 0;
        std::lock_guard lock(shared_->mutex);
        for (const auto& b : buffers) {
            shared_->output.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        co_return n;
    }
    bool native_vectored_writes() const override { return true; }
    asio::awaitable<void> shutdown_write() override { co_return; }
    void close() noexcept override { shared_->input.close_senders(); }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Shared> shared_;
    std::string pending_;
};

// Queues `frame` as the link's next input, waiting (bounded) for room.
void feed_frame(ScriptedStream::Shared& shared, const PeerFrame& frame) {
    const auto bytes = encode(frame);
    ASSERT_TRUE(kestovarn::test::eventually([&] { return shared.input.try_push(bytes); }, 10s));
}

class BridgeOverScript : public ::testing::Test {
protected:
    void SetUp() override {
        auto ex = asio::make_strand(rt_.executor());
        script_ = std::make_shared<ScriptedStream::Shared>();
        started_ = start_remote_bridge(transport::PeerStream(std::make_unique<ScriptedStream>(ex, script_)));
    }
    void TearDown() override {
        started_.bridge->stop();
        rt_.run(started_.ended->wait(), 10s);
    }
    void feed(const PeerFrame& frame) { ASSERT_TRUE(script_->input.try_push(encode(frame))); }
    // Starts an open and waits until it is registered, so answers fed later find it.
    std::future<BridgeStream> open() {
        const std::uint32_t id = load(started_.bridge->next_stream_id);
        auto f = rt_.spawn(open_bridge_stream(started_.bridge, "example.org", 443, std::nullopt));
        for (int i = 0; i < 500 && !registered(id); ++i) std::this_thread::sleep_for(2ms);
        return f;
    }
    bool registered(std::uint32_t id) {
        std::lock_guard lock(started_.bridge->pending_mutex);
        return started_.bridge->pending_opens.count(id) > 0;
    }
    std::string open_error(std::future<BridgeStream>& f) {
        if (f.wait_for(10s) != std::future_status::ready) return "no answer";
        try {
            f.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    std::optional<protocol::SharedBytes> next_chunk(BridgeStream& s) { return rt_.run(s.inbound->pop(), 10s); }

    Runtime rt_;
    std::shared_ptr<ScriptedStream::Shared> script_;
    StartedBridge started_;
};

TEST_F(BridgeOverScript, RoutesAnswersDataAndCloses) {
    auto first = open();
    auto second = open();
    feed(protocol::OpenTcp{9, "unexpected", 1, std::nullopt});  // dropped, the link stays
    feed(protocol::OpenResult{1, true, "ignored text"});
    feed(protocol::Close{2, "refused by peer"});
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto stream = first.get();
    EXPECT_EQ(stream.id, 1u);
    EXPECT_EQ(open_error(second), "refused by peer");

    feed(protocol::Data{77, protocol::SharedBytes::copy_of(std::string_view("lost"))});
    feed(protocol::Data{1, protocol::SharedBytes::copy_of(std::string_view("abc"))});
    feed(protocol::Data{1, {}});
    feed(protocol::Close{1, "destination closed"});
    EXPECT_EQ(next_chunk(stream)->text(), "abc");
    EXPECT_TRUE(next_chunk(stream)->empty());
    EXPECT_FALSE(next_chunk(stream));
    EXPECT_EQ(load(started_.bridge->stats->kvn_frame_read_data_frames), 3u);
    EXPECT_EQ(load(started_.bridge->stats->kvn_frame_read_data_bytes), 7u);

    // What went out: two OpenTcp frames with ids 1 and 2.
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->output.substr(0, 5), std::string("\x01\x00\x00\x00\x01", 5));
}

TEST_F(BridgeOverScript, RefusedOpenKeepsThePeersMessage) {
    auto f = open();
    feed(protocol::OpenResult{1, false, ""});
    EXPECT_EQ(open_error(f), "");
    auto g = open();
    feed(protocol::OpenResult{2, false, "connect failed: refused"});
    EXPECT_EQ(open_error(g), "connect failed: refused");
}

TEST_F(BridgeOverScript, LinkEndFailsPendingOpensAndEndsStreams) {
    auto stream_f = open();
    feed(protocol::OpenResult{1, true, ""});
    ASSERT_EQ(stream_f.wait_for(10s), std::future_status::ready);
    auto stream = stream_f.get();
    auto pending = open();
    ASSERT_TRUE(script_->input.try_push(std::string()));
    EXPECT_EQ(open_error(pending), "remote bridge closed");
    EXPECT_FALSE(next_chunk(stream));
    rt_.run(started_.ended->wait(), 10s);
}

TEST_F(BridgeOverScript, WriterFailureEndsTheBridgeAtOnce) {
    auto pending = open();
    script_->fail_writes = true;
    auto sent = rt_.spawn(send_bridge_data(*started_.bridge, 1, protocol::SharedBytes::copy_of(std::string_view("x"))));
    rt_.run(started_.ended->wait(), 10s);
    EXPECT_EQ(open_error(pending), "remote bridge closed");
    EXPECT_EQ(load(started_.bridge->stats->kvn_frame_write_failures), 1u);
    sent.wait_for(10s);
    auto after = rt_.spawn(send_bridge_data(*started_.bridge, 1, protocol::SharedBytes::copy_of(std::string_view("y"))));
    try {
        after.get();
        ADD_FAILURE() << "send after the writer ended succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "failed to send data to remote bridge");
    }
}

asio::awaitable<void> send_chunks(std::shared_ptr<RemoteBridge> bridge, std::vector<std::string> chunks) {
    for (const auto& c : chunks) co_await send_bridge_data(*bridge, 5, protocol::SharedBytes::copy_of(c));
}

asio::awaitable<std::vector<std::string>> read_payloads(transport::PeerStream& stream, std::size_t count) {
    transport::FrameReader reader;
    std::vector<std::string> got;
    while (got.size() < count) {
        auto frame = co_await reader.read(stream);
        if (!frame) break;
        if (const auto* data = std::get_if<protocol::Data>(&*frame)) got.emplace_back(data->data.text());
    }
    co_return got;
}

// Over real TCP with small socket buffers: a sender that writes its frame to the idle
// link itself gets only part of it taken; the writer finishes it before any later frame,
// and the far end reads every frame whole and in order.
TEST(BridgeOverTcp, FramesTheLinkTakesInPartArriveWholeAndInOrder) {
    Runtime rt;
    tcp::acceptor acceptor(rt.executor(), loopback(0));
    tcp::socket near(rt.executor());
    near.open(tcp::v4());
    near.set_option(asio::socket_base::send_buffer_size(8192));
    near.connect(acceptor.local_endpoint());
    tcp::socket far = acceptor.accept();
    auto started = start_remote_bridge(transport::make_tcp_peer_stream(std::move(near)));
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < 8; ++i) chunks.push_back(std::string(i % 2 ? 300000 : 100, static_cast<char>('a' + i)));
    auto sent = rt.spawn(send_chunks(started.bridge, chunks));
    transport::PeerStream far_stream = transport::make_tcp_peer_stream(std::move(far));
    const auto got = rt.run(read_payloads(far_stream, chunks.size()), 30s);
    EXPECT_EQ(sent.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(got.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_TRUE(got[i] == chunks[i]) << "frame " << i;
    started.bridge->stop();
    rt.run(started.ended->wait(), 10s);
}

// The frames written to a scripted link so far, decoded in order.
std::vector<PeerFrame> written_frames(ScriptedStream::Shared& shared) {
    std::string out;
    {
        std::lock_guard lock(shared.mutex);
        out = shared.output;
    }
    std::vector<PeerFrame> frames;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
    for (std::size_t at = 0; out.size() - at >= protocol::frame_header_size;) {
        const auto header = protocol::decode_frame_header(
            std::span<const std::uint8_t, protocol::frame_header_size>(bytes + at, protocol::frame_header_size));
        if (out.size() - at - protocol::frame_header_size < header.length) break;
        frames.push_back(protocol::decode_frame_payload(
            header.kind, header.stream_id, std::span(bytes + at + protocol::frame_header_size, header.length)));
        at += protocol::frame_header_size + header.length;
    }
    return frames;
}

// The payload bytes of stream `id`'s Data frames written so far, and whether its empty
// Data frame (the client's end) is among them.
std::pair<std::string, bool> written_data(ScriptedStream::Shared& shared, std::uint32_t id) {
    std::pair<std::string, bool> data{{}, false};
    for (const auto& frame : written_frames(shared)) {
        const auto* d = std::get_if<protocol::Data>(&frame);
        if (!d || d->id != id) continue;
        if (d->data.empty()) data.second = true;
        data.first += d->data.text();
    }
    return data;
}

std::string pattern(std::size_t size, std::size_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 1000) & 0xff);
    return bytes;
}

// A link without direct writes (as an SSH channel) runs a stream's exchange on its own
// worker and moves the stream, client socket and all, to another worker once it is a
// transfer. The move comes while chunks toward a client that reads nothing yet wait
// unwritten (its socket takes little) and while the client's own bytes are on their way;
// every byte of both directions still arrives once, whole and in order.
TEST(BridgeOverAnSshLikeLink, AStreamMovedMidTransferKeepsEveryByteOfBothDirections) {
    common::WorkerGroup workers(4);
    workers.start();
    auto script = std::make_shared<ScriptedStream::Shared>();
    auto started = start_remote_bridge(transport::PeerStream(
        std::make_unique<ScriptedStream>(asio::make_strand(workers.next().get_executor()), script)));
    ASSERT_TRUE(started.bridge->exchanges_at_home);
    auto state = new_controller_state(ProxySettings{});
    publish_bridge(*state, 0, started.bridge);
    {
        std::lock_guard lock(state->slots_mutex);
        state->slots[0].connected = true;
    }

    // The proxy's end of the client connection takes little at a time, and so does the client.
    auto& accept_on = workers.next();
    tcp::acceptor acceptor(accept_on, loopback(0));
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto endpoint = acceptor.local_endpoint();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(endpoint.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    tcp::socket near = acceptor.accept(asio::make_strand(accept_on.get_executor()));
    near.set_option(asio::socket_base::send_buffer_size(small));
    TunnelRequest request{std::move(near), endpoint, "example.org", 443, {}, state, ReplyStyle::None, false};
    auto relay = asio::co_spawn(request.client.get_executor(), connect_via_bridge(std::move(request)), asio::use_future);

    ASSERT_TRUE(kestovarn::test::eventually([&] { return !written_frames(*script).empty(); }, 10s));
    ASSERT_TRUE(std::holds_alternative<protocol::OpenTcp>(written_frames(*script).front()));
    feed_frame(*script, protocol::OpenResult{1, true, {}});
    // Toward the client: most of a transfer's worth, which its socket cannot take yet.
    const std::string down = pattern(common::transfer_bytes * 3, 1);
    const std::size_t first_part = common::transfer_bytes - 32 * 1024;
    for (std::size_t at = 0; at < first_part; at += 16 * 1024)
        feed_frame(*script, protocol::Data{1, protocol::SharedBytes::copy_of(down.substr(at, 16 * 1024))});
    std::this_thread::sleep_for(200ms);
    // The client's bytes make the stream a transfer.
    const std::string up = pattern(common::transfer_bytes, 2);
    std::thread writer([&] {
        for (std::size_t at = 0; at < up.size();) {
            const ssize_t n = ::send(client, up.data() + at, std::min<std::size_t>(up.size() - at, 8192), MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
    });
    ASSERT_TRUE(kestovarn::test::eventually([&] { return written_data(*script, 1).second; }, 10s));
    for (std::size_t at = first_part; at < down.size(); at += 16 * 1024)
        feed_frame(*script, protocol::Data{1, protocol::SharedBytes::copy_of(down.substr(at, 16 * 1024))});
    feed_frame(*script, protocol::Close{1, "destination closed"});

    std::string got;
    char buf[65536];
    timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    ::close(client);
    EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down) << "the bytes toward the client differ";
    const auto [sent_up, ended] = written_data(*script, 1);
    EXPECT_TRUE(ended);
    EXPECT_EQ(sent_up.size(), up.size());
    EXPECT_TRUE(sent_up == up) << "the client's bytes differ";
    started.bridge->stop();
    EXPECT_EQ(asio::co_spawn(workers.first(), started.ended->wait(), asio::use_future).wait_for(10s),
              std::future_status::ready);
}

// The endpoint has no authentication: on 0.0.0.0 (which takes loopback too) nothing may
// answer on the port, and the listener ends at once instead of serving.
TEST(ControlListener, RefusesANonLoopbackAddress) {
    Runtime rt;
    auto st = new_controller_state(ProxySettings{});
    const auto port = free_port();
    auto listener = rt.spawn(run_control_endpoint(tcp::endpoint(asio::ip::make_address("0.0.0.0"), port), st));
    EXPECT_EQ(listener.wait_for(10s), std::future_status::ready) << "the listener serves";
    const int fd = kestovarn::test::connect_to(port);
    EXPECT_EQ(fd, -1) << "a connect to port " << port << " was accepted";
    if (fd >= 0) ::close(fd);
    request_shutdown(*st);
}

}  // namespace
}  // namespace kestovarn::proxy::test
