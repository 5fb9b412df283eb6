// The local end of a link over a scripted stream: how incoming frames are routed, and
// how the bridge ends when the link ends or its writer fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/error.hpp"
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
