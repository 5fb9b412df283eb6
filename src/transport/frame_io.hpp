// Frames over a PeerStream: one reader and one writer per link.
// FrameReader reads ahead into a ByteSlab and hands Data payloads out as views of it
// (no copy; the slab block is reused once every view is dropped), except small ones,
// which are copied so that a held view never pins a whole block. The writer sends a
// batch of up to protocol::frame_batch_limit frames as one gathered write of every
// header and payload (Data bytes in place, other payloads encoded into scratch buffers
// reused across batches), then flushes once.
//
// Use: reader task `while (auto f = co_await reader.read(stream)) handle(*f);` (nullopt
// = clean end); writer task `auto first = co_await queue.receive(); auto stats =
// co_await write_frame_batch(std::move(*first), [&]{ return queue.try_take(); }, stream,
// scratch);` where the callable returns std::optional<PeerFrame> without waiting.
// Pass frames as named values, never as braced temporaries inside the co_await
// (`co_await write_frame(Data{...}, ...)`): g++ 12 destroys those twice. For the same
// reason no coroutine here takes a frame or a callable by value: the batch is collected
// into the caller's scratch before the writing coroutine starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::transport {

// Bytes asked of the stream per read when no larger frame is pending.
inline constexpr std::size_t frame_read_chunk = 256 * 1024;  // bytes
// Data payloads up to this size are copied out of the read block rather than viewed.
inline constexpr std::size_t small_data_copy_limit = 4 * 1024;  // bytes
// Frames (header and payload) up to this size a sender writes to an idle link itself
// (FrameHandOver). It writes under the frame queue's lock: a larger one (a transfer's
// read) would hold every other sender of the link, and the writer, for the whole seal
// and send, so it is queued for the writer instead.
inline constexpr std::size_t frame_hand_over_limit = 16 * 1024;  // bytes

class FrameReader {
public:
    explicit FrameReader(std::size_t block_size = protocol::ByteSlab::default_block_size)
        : slab_(block_size) {}

    // The next frame, or nullopt when the stream ends between frames or inside a header.
    // Throws "failed to read frame header", "frame too large: {}",
    // "failed to read frame payload[: early eof]" and the decoder's errors.
    asio::awaitable<std::optional<protocol::PeerFrame>> read(PeerStream& stream);

private:
    protocol::ByteSlab slab_;
};

// Owned by the writer task and reused: the frames of the batch being written, their
// encoded headers and non-Data payloads, and the gather list pointing into them.
struct FrameWriteScratch {
    std::vector<std::uint8_t> payload;
    std::array<std::uint8_t, protocol::frame_header_size> header{};

    std::vector<protocol::PeerFrame> frames;
    std::vector<std::array<std::uint8_t, protocol::frame_header_size>> headers;
    std::vector<std::uint8_t> encoded;
    std::vector<asio::const_buffer> gather;
    // Bytes of the first frame already taken by the stream (a hand-over that came up
    // short, or one whose sealed records wait for the flush); the next batch starts
    // after them.
    std::size_t first_written = 0;
};

struct FrameBatchStats {
    std::uint64_t frames = 0;
    std::uint64_t flushes = 0;
    std::uint64_t data_frames = 0;
    std::uint64_t data_bytes = 0;
    std::uint64_t vectored_writes = 0;  // write calls made
};

// Writes header then payload with as few write calls as possible; returns the calls.
// A call that writes 0 bytes throws "failed to write frame".
asio::awaitable<std::size_t> write_frame_parts(PeerStream& stream,
                                               std::span<const std::uint8_t> header,
                                               std::span<const std::uint8_t> payload);

// One frame, not flushed. Throws "string too long" / "frame too large: {}" before
// writing anything (possibly from the call itself, before the co_await). Returns the
// write calls made.
asio::awaitable<std::size_t> write_frame(const protocol::PeerFrame& frame, PeerStream& stream,
                                         FrameWriteScratch& scratch);

// Writes scratch.frames (at least one) with one gathered write where the stream takes
// it all, then one flush, and clears them. Every frame is checked and encoded before
// the first byte is written ("string too long" / "frame too large: {}"). On error
// nothing is flushed and the error is thrown.
asio::awaitable<FrameBatchStats> write_collected_frames(PeerStream& stream, FrameWriteScratch& scratch);

// What a link's writer waits with (as a common::HandOver) so that a frame's sender, on
// any thread, writes the frame to the idle link itself where the stream allows it
// (PeerStream::try_write_now): a small frame then wakes no writer. A frame the stream
// takes only in part is queued, and the writer's next batch starts after the bytes
// already written (start_batch); a frame it cannot take at all, or one larger than
// frame_hand_over_limit, is simply queued. A TLS
// stream takes a frame whole or not at all; one it took whole but could not send whole
// is queued too, taken in full: the writer's batch skips it and its flush sends the rest.
class FrameHandOver {
public:
    explicit FrameHandOver(PeerStream& stream)
        : stream_(stream), available_(stream.try_write_now({}).has_value()) {}

    // Whether the stream can be written this way at all (plain TCP, TLS, QUIC: yes; SSH: no).
    bool available() const { return available_; }
    // True when the frame went out whole.
    bool operator()(const protocol::PeerFrame& frame);
    // Before the writer's next batch, whose first frame this may have begun.
    void start_batch(FrameWriteScratch& scratch) { scratch.first_written = std::exchange(first_written_, 0); }

private:
    PeerStream& stream_;
    const bool available_;
    std::vector<std::uint8_t> encoded_;
    std::size_t first_written_ = 0;
};

// `first` plus whatever `try_take()` yields without waiting, up to frame_batch_limit
// frames, written as by write_collected_frames. Not a coroutine: the frames are moved
// into `scratch` here, so nothing of the caller's expression lives in a coroutine frame.
template <class TryTake>
asio::awaitable<FrameBatchStats> write_frame_batch(protocol::PeerFrame&& first, TryTake&& try_take,
                                                   PeerStream& stream, FrameWriteScratch& scratch) {
    scratch.frames.clear();
    scratch.frames.push_back(std::move(first));
    while (scratch.frames.size() < protocol::frame_batch_limit) {
        std::optional<protocol::PeerFrame> next = try_take();
        if (!next) break;
        scratch.frames.push_back(std::move(*next));
    }
    return write_collected_frames(stream, scratch);
}

}  // namespace kestovarn::transport
