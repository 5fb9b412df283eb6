// The endpoint's datagram input and output against plain UDP sockets: runs sent as one
// segmented send arrive as their datagrams, coalesced reads are split back into them, and
// what no packet can be is dropped.
#include <sys/socket.h>

#include <mutex>

#include "quic_fixture.hpp"
#include "transport/quic/core.hpp"

namespace kestovarn::transport::quic::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An endpoint that records every datagram it is handed.
class RecordingEndpoint final : public EndpointBase {
public:
    using EndpointBase::EndpointBase;
    void connection_finished(const std::shared_ptr<ConnectionCore>&) override {}

    // The datagrams so far, once `count` have arrived or the wait ran out.
    std::vector<Bytes> wait_for(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (received_.size() >= count) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex_);
        return received_;
    }

protected:
    void deliver(std::span<const Received> datagrams) override {
        std::lock_guard lock(mutex_);
        for (const auto& d : datagrams) received_.emplace_back(d.data, d.data + d.size);
    }

private:
    std::mutex mutex_;
    std::vector<Bytes> received_;
};

// `size` bytes that tell datagram `tag` from any other.
Bytes datagram(std::size_t size, std::uint8_t tag) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(tag + i * 7);
    return b;
}

class QuicEndpointIo : public QuicTest {
protected:
    std::shared_ptr<RecordingEndpoint> bind_recorder() {
        auto e = std::make_shared<RecordingEndpoint>(ioc.get_executor(),
                                                     udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        e->start_reading();
        endpoints_.push_back(e);
        return e;
    }
    void TearDown() override {
        for (auto& e : endpoints_) e->close();
    }

private:
    std::vector<std::shared_ptr<RecordingEndpoint>> endpoints_;
};

TEST_F(QuicEndpointIo, CoalescedRunsArriveSplitIntoTheirDatagramsAndOversizedOnesAreDropped) {
    auto endpoint = bind_recorder();
    const auto port = endpoint->local_endpoint().port();
    const std::vector<Bytes> run{datagram(1200, 1), datagram(1200, 2), datagram(1200, 3), datagram(700, 4)};
    const std::vector<Bytes> single{datagram(300, 5)};
    const std::vector<Bytes> oversized{datagram(max_datagram + 1, 6)};
    const std::vector<Bytes> oversized_run{datagram(5000, 7), datagram(5000, 8)};
    const std::vector<Bytes> empty{Bytes{}};
    const std::vector<Bytes> last{datagram(64, 9)};
    ASSERT_EQ(send_plain(port, run, 1200), 4300);
    ASSERT_EQ(send_plain(port, oversized, 0), static_cast<ssize_t>(max_datagram + 1));
    ASSERT_EQ(send_plain(port, single, 0), 300);
    ASSERT_EQ(send_plain(port, oversized_run, 5000), 10000);
    ASSERT_EQ(send_plain(port, empty, 0), 0);
    ASSERT_EQ(send_plain(port, last, 0), 64);
    const std::vector<Bytes> expected{run[0], run[1], run[2], run[3], single[0], last[0]};
    EXPECT_EQ(endpoint->wait_for(expected.size()), expected);
}

TEST_F(QuicEndpointIo, RunsSentAtOnceArriveAsTheirDatagramsWithOrWithoutOffload) {
    struct Case {
        const char* name;
        bool refuse_offload;  // a socket without UDP checksums cannot segment
    };
    for (const Case c : {Case{"offload", false}, Case{"refused", true}}) {
        auto sender = bind_recorder();
        auto receiver = bind_recorder();
        if (c.refuse_offload) {
            const int on = 1;
            ASSERT_EQ(::setsockopt(sender->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        // Two runs (the second ends short) and a lone packet between them.
        const std::vector<Bytes> packets{datagram(1200, 1), datagram(1200, 2), datagram(1200, 3), datagram(500, 4),
                                         datagram(900, 5),  datagram(800, 6),  datagram(800, 7),  datagram(100, 8)};
        std::vector<const std::uint8_t*> data;
        std::vector<std::size_t> sizes;
        for (const auto& p : packets) {
            data.push_back(p.data());
            sizes.push_back(p.size());
        }
        const std::vector<SockAddr> to(packets.size(), SockAddr::from(receiver->local_endpoint()));
        EXPECT_EQ(sender->send(data.data(), sizes.data(), to.data(), packets.size()), 0u) << c.name;
        EXPECT_EQ(receiver->wait_for(packets.size()), packets) << c.name;
        if (c.refuse_offload) {
            EXPECT_FALSE(sender->segmenting());
        }
    }
}

}  // namespace
}  // namespace kestovarn::transport::quic::test
