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
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"
#include "remote/channel.hpp"

namespace kestovarn::remote {

using namespace std::chrono_literals;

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

// Stream id -> the sending end of that stream's chunk channel. The lock is held only
// for one lookup, insert or removal, never across a wait, so a plain shared mutex does.
class RemoteStreamTable {
public:
    std::optional<ChunkSender> find(std::uint32_t id) const {
        std::shared_lock lock(mutex_);
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void insert(std::uint32_t id, ChunkSender sender) {
        ChunkSender replaced;  // released after the lock
        std::unique_lock lock(mutex_);
        auto& slot = map_[id];
        replaced = std::move(slot);
        slot = std::move(sender);
    }
    void remove(std::uint32_t id) {
        ChunkSender removed;
        std::unique_lock lock(mutex_);
        auto it = map_.find(id);
        if (it == map_.end()) return;
        removed = std::move(it->second);
        map_.erase(it);
    }
    bool contains(std::uint32_t id) const {
        std::shared_lock lock(mutex_);
        return map_.contains(id);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint32_t, ChunkSender> map_;
};

// A strand of its own for a new task, on the same io_context as `ex` (a strand of a
// strand would serialise every stream with the link).
asio::any_io_executor new_task_strand(const asio::any_io_executor& ex);

}  // namespace kestovarn::remote
