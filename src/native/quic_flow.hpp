// The client side of one quic-native flow: worker choice, stream open and QNT1 header
// (open_quic_native_flow), the counted flow stream with its once-only close, and the
// CONNECT that answers the local client and relays both directions under the
// first-byte watchdog. The relay and watchdog are shared with the node's stream handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "native/quic_runtime.hpp"
#include "native/quic_wire.hpp"
#include "proxy/http.hpp"

namespace kestovarn::native {

// The watchdog's view of one flow: the first byte from the destination side ends its
// watch; until then every byte from the client restarts the window.
struct FlowWatch {
    std::atomic<bool> first_byte_seen{false};
    std::atomic<std::int64_t> last_activity_ns;  // steady clock

    FlowWatch();
    void note_activity();
};

// Completes with true when `timeout` passes with no client byte and no destination byte;
// once the destination's first byte came, only a cancellation ends it (the relay's end
// cancels it), with false: the cancelled wait throws nothing.
boost::asio::awaitable<bool> watch_first_byte(std::shared_ptr<FlowWatch> watch, std::chrono::milliseconds timeout);

class QuicNativeStream {
public:
    QuicNativeStream(transport::quic::QuicBiStream stream, std::shared_ptr<QuicNativeRuntime> runtime,
                     std::shared_ptr<QuicNativeWorker> worker);
    QuicNativeStream(QuicNativeStream&&) = delete;
    ~QuicNativeStream();

    // Counted reads (worker bytes, first-byte latency; 0 at the peer's FIN) and writes
    // (worker bytes).
    boost::asio::awaitable<std::size_t> read_some_or_end(boost::asio::mutable_buffer buffer);
    boost::asio::awaitable<std::size_t> write_some(boost::asio::const_buffer buffer);
    boost::asio::awaitable<void> shutdown_write();
    // Once only, whichever comes first (drop counts as a reset without a reason).
    void close(std::string reason);
    void reset(std::string reason);

    const std::shared_ptr<FlowWatch>& watch() const { return watch_; }
    QuicNativeWorker& worker() const { return *worker_; }

private:
    bool mark_closed() { return !closed_.exchange(true); }

    transport::quic::QuicBiStream stream_;
    std::chrono::steady_clock::time_point opened_at_;
    std::shared_ptr<QuicNativeRuntime> runtime_;
    std::shared_ptr<QuicNativeWorker> worker_;
    std::shared_ptr<FlowWatch> watch_;
    std::atomic<bool> closed_{false};
};

// Only called with at least one worker; workers whose connection has ended are passed
// over while another lives.
std::shared_ptr<QuicNativeWorker> select_quic_native_worker(QuicNativeRuntime& runtime);

// Opens the flow's stream on `worker` (null: the pool has none) and writes its header.
boost::asio::awaitable<std::unique_ptr<QuicNativeStream>> open_quic_native_flow(
    std::shared_ptr<QuicNativeRuntime> runtime, std::shared_ptr<QuicNativeWorker> worker, std::string host,
    std::uint16_t port, QuicNativeTargetKind kind, std::optional<std::string> egress_proxy);

struct QuicNativeConnect {
    boost::asio::ip::tcp::socket client;
    boost::asio::ip::tcp::endpoint peer;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> initial_bytes;
    QuicNativeTargetKind target_kind = QuicNativeTargetKind::Requested;
    proxy::ReplyStyle reply = proxy::ReplyStyle::None;
};

// Success when the relay ended normally; the client connection is closed on return. The
// flow and its client socket run on the chosen worker's connection strand.
boost::asio::awaitable<void> connect_via_quic_native(QuicNativeConnect request,
                                                     std::shared_ptr<QuicNativeRuntime> runtime);

}  // namespace kestovarn::native
