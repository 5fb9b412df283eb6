// The local end of one KVN link ("bridge"): the shared handle with its frame queue,
// open/stream/association tables and counters, and the task that serves the link (a
// writer draining the queue in batches, a reader routing incoming frames, and the
// cleanup when either ends). Streams and UDP associations of the route use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"
#include "proxy/counters.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::proxy {

namespace asio = boost::asio;
using common::BoundedQueue;
using common::SendResult;

constexpr std::size_t frame_channel_capacity = 256;  // frames
constexpr std::size_t write_batch_limit = 32;        // frames per flush
constexpr std::size_t stream_queue_capacity = 64;    // chunks
constexpr std::size_t udp_queue_capacity = 64;       // datagrams
constexpr std::uint32_t max_home_exchanges = 1;
constexpr std::chrono::seconds tcp_delivery_timeout{30};
constexpr std::chrono::seconds udp_delivery_timeout{10};
// A far side that leaves this many opens in a row unanswered is taken for stuck (e.g.
// stopped): its bridge is ended, so the slot shows it disconnected and reconnects.
constexpr std::uint32_t max_consecutive_open_timeouts = 3;

inline constexpr std::string_view msg_send_data_failed = "failed to send data to remote bridge";
inline constexpr std::string_view msg_bridge_closed = "remote bridge closed";
inline constexpr std::string_view msg_bridge_ended_no_reconnect = "the remote bridge ended and reconnect is disabled";
inline constexpr std::string_view msg_bridge_far_end_closed = "the far end closed the link";

struct BridgeFrameStats {
    std::atomic<std::uint64_t> kvn_frame_write_batches{0}, kvn_frame_write_flushes{0}, kvn_frame_write_frames{0},
        kvn_frame_write_data_frames{0}, kvn_frame_write_data_bytes{0}, kvn_frame_write_vectored_writes{0},
        kvn_frame_write_failures{0}, kvn_frame_read_frames{0}, kvn_frame_read_data_frames{0},
        kvn_frame_read_data_bytes{0}, kvn_tcp_stream_backpressure_timeouts{0}, kvn_udp_assoc_backpressure_timeouts{0};
};

struct OpenOutcome {
    bool ok = false;
    std::string message;
};

struct UdpInbound {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> payload;
};

using OpenSlot = BoundedQueue<OpenOutcome>;
using StreamQueue = BoundedQueue<protocol::SharedBytes>;
using UdpQueue = BoundedQueue<UdpInbound>;

class RemoteBridge {
public:
    RemoteBridge();

    BoundedQueue<protocol::PeerFrame> frame_tx;
    const std::shared_ptr<BridgeFrameStats> stats;

    std::mutex pending_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<OpenSlot>> pending_opens;
    std::mutex streams_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamQueue>> streams;
    std::mutex udp_mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<UdpQueue>> udp_associations;

    std::atomic<std::uint32_t> next_stream_id{1};
    // Opens in a row that got no answer within open_result_timeout; any answer resets it.
    std::atomic<std::uint32_t> consecutive_open_timeouts{0};

    // The executor the link is served on (its reader and writer).
    asio::any_io_executor executor;
    // Whether a sender must wake the link's writer for every frame (an SSH channel: no
    // direct writes). A stream's exchange then runs on the link's own worker, where
    // queuing a frame and taking the answer wake no other thread.
    bool exchanges_at_home = false;
    // Streams running on the link's worker as exchanges now; beyond
    // max_home_exchanges a new stream spreads: under many parallel streams the worker is
    // busy framing and sending for all of them.
    std::atomic<std::uint32_t> home_exchanges{0};

    // Why the link ended, when its reader or writer ended it; set before BridgeEnded is,
    // and read only once that has been awaited.
    std::string end_cause;

    // Ends the link now (shutdown); the cleanup runs as after a lost link.
    void stop() { stop_latch.close_senders(); }
    BoundedQueue<bool> stop_latch;

    std::uint32_t allocate_stream_id() { return next_stream_id.fetch_add(1, std::memory_order_relaxed); }

    // Table edits; removing an entry ends its queue after the queued items.
    void insert_stream(std::uint32_t id, std::shared_ptr<StreamQueue> queue);
    void remove_stream(std::uint32_t id);
    void insert_udp(std::uint32_t id, std::shared_ptr<UdpQueue> queue);
    void remove_udp(std::uint32_t id);
    void insert_pending(std::uint32_t id, std::shared_ptr<OpenSlot> slot);
    // Completes and removes the entry, if there is one.
    void complete_pending(std::uint32_t id, OpenOutcome outcome);
    void remove_pending(std::uint32_t id);
};

// Completes when the bridge's link has ended and its cleanup is done.
class BridgeEnded {
public:
    BridgeEnded() : done_(1) {}
    void set() { done_.close_senders(); }
    asio::awaitable<void> wait() { co_await done_.pop(); }

private:
    BoundedQueue<bool> done_;
};

struct StartedBridge {
    std::shared_ptr<RemoteBridge> bridge;
    std::shared_ptr<BridgeEnded> ended;
};

// Serves `stream` on its own executor: writer, reader and, when either stops, the
// cleanup that fails pending opens with "remote bridge closed" and ends every stream.
// A writer that fails ends the bridge at once, so the slot reconnects.
StartedBridge start_remote_bridge(transport::PeerStream stream);

// One Data frame on the queue, payload not copied; waits for room.
asio::awaitable<void> send_bridge_data(RemoteBridge& bridge, std::uint32_t id, protocol::SharedBytes chunk);

}  // namespace kestovarn::proxy
