// What the tasks of one served link share: the frame channel toward the link writer,
// the stream table, the datagram record, and the limits they all use. Internal to
// the remote area.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/channel.hpp"
#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"

namespace kestovarn::remote {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::make_channel;
using common::Receiver;
using common::Sender;
using common::SendResult;

inline constexpr std::size_t frame_channel_capacity = 256;      // frames
inline constexpr std::size_t stream_chunk_capacity = 64;        // chunks
inline constexpr std::size_t udp_datagram_capacity = 64;        // datagrams
inline constexpr auto tcp_delivery_timeout = 30s;
inline constexpr auto udp_delivery_timeout = 10s;
inline constexpr std::size_t tcp_read_size = 128 * 1024;        // bytes per destination read
inline constexpr std::size_t tcp_slab_block = 512 * 1024;       // bytes per read slab block
inline constexpr std::size_t udp_reply_buffer = 65535;          // bytes

using FrameSender = Sender<protocol::PeerFrame>;
using ChunkSender = Sender<protocol::SharedBytes>;

struct OutboundDatagram {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> data;
};

// Stream id -> the sending end of that stream's chunk channel, and the ids whose
// destination is still being opened. Dropping a sender ends its stream (the
// destination gets our FIN and is closed), so the table is also the link's registry:
// close_all() at the link's end leaves no destination open, and an open the local side
// closed before it completed is refused when it tries to register. The lock is held
// only for one lookup, insert or removal, never across a wait.
class RemoteStreamTable {
public:
    std::optional<ChunkSender> find(std::uint32_t id) const {
        std::shared_lock lock(mutex_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    // An OpenTcp arrived for `id`; its task will insert or give up.
    void begin_open(std::uint32_t id) {
        std::unique_lock lock(mutex_);
        if (!closed_) opening_.insert(id);
    }
    // False (and `sender` dropped) when the link has ended or the local side closed
    // `id` while its destination was being opened.
    bool insert(std::uint32_t id, ChunkSender sender) {
        ChunkSender replaced;  // released after the lock
        std::unique_lock lock(mutex_);
        if (closed_ || opening_.erase(id) == 0) {
            replaced = std::move(sender);
            return false;
        }
        auto& slot = map_[id];
        replaced = std::move(slot);
        slot = std::move(sender);
        return true;
    }
    // The open of `id` failed: nothing to register.
    void end_open(std::uint32_t id) {
        std::unique_lock lock(mutex_);
        opening_.erase(id);
    }
    // A Close from the local side, or the stream's own end.
    void remove(std::uint32_t id) {
        ChunkSender removed;
        std::unique_lock lock(mutex_);
        opening_.erase(id);
        auto it = map_.find(id);
        if (it == map_.end()) return;
        removed = std::move(it->second);
        map_.erase(it);
    }
    bool contains(std::uint32_t id) const {
        std::shared_lock lock(mutex_);
        return map_.contains(id);
    }
    // The link has ended: every stream ends, and opens still under way are refused.
    void close_all() {
        std::unordered_map<std::uint32_t, ChunkSender> removed;
        std::unique_lock lock(mutex_);
        closed_ = true;
        opening_.clear();
        removed.swap(map_);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint32_t, ChunkSender> map_;
    std::unordered_set<std::uint32_t> opening_;
    bool closed_ = false;
};

}  // namespace kestovarn::remote
