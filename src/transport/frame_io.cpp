#include "transport/frame_io.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>

#include "common/error.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::transport {
namespace {

namespace p = protocol;

constexpr std::string_view msg_read_header = "failed to read frame header";
constexpr std::string_view msg_read_payload = "failed to read frame payload";
constexpr std::string_view msg_data_early_eof = "failed to read frame payload: early eof";
constexpr std::string_view msg_write_zero = "failed to write frame";

// Room asked for while reading a header: enough for the header and a full-size relay
// read behind it, so such a payload never has to be moved to another block.
constexpr std::size_t header_room = 2 * p::frame_header_size + 128 * 1024;  // bytes

enum class Phase { DataPayload, OtherPayload };

[[noreturn]] void payload_eof(Phase phase) {
    if (phase == Phase::DataPayload) throw common::Error(std::string(msg_data_early_eof));
    common::throw_with_cause(std::string(msg_read_payload), "early eof");
}

}  // namespace

// Reads straight into the slab, in place (no helper coroutine: every nested coroutine
// frame per read would cost an allocation once Asio's small frame cache is full).
asio::awaitable<std::optional<p::PeerFrame>> FrameReader::read(PeerStream& stream) {
    // Header: a clean end of the stream, even inside a header, ends the link normally.
    while (slab_.pending_size() < p::frame_header_size) {
        const auto room = slab_.prepare(header_room);
        std::size_t got = 0;
        try {
            got = co_await stream.read_some(asio::buffer(room.data(), std::min(room.size(), frame_read_chunk)));
        } catch (const boost::system::system_error& e) {
            if (!is_eof(e)) rethrow_io_with_context(std::string(msg_read_header));
        } catch (...) {
            rethrow_io_with_context(std::string(msg_read_header));
        }
        if (got == 0) co_return std::nullopt;
        slab_.commit(got);
    }
    const p::FrameHeader header = p::decode_frame_header(slab_.pending().first<p::frame_header_size>());
    p::check_frame_length(header.length);  // before any payload byte is read
    slab_.consume(p::frame_header_size);

    const bool data = header.kind == static_cast<std::uint8_t>(p::FrameKind::Data);
    while (slab_.pending_size() < header.length) {
        const std::size_t need = header.length - slab_.pending_size();
        const auto room = slab_.prepare(need);
        std::size_t got = 0;
        try {
            got = co_await stream.read_some(
                asio::buffer(room.data(), std::min(room.size(), std::max(need, frame_read_chunk))));
        } catch (const boost::system::system_error& e) {
            if (!is_eof(e)) rethrow_io_with_context(std::string(msg_read_payload));
        } catch (...) {
            rethrow_io_with_context(std::string(msg_read_payload));
        }
        if (got == 0) payload_eof(data ? Phase::DataPayload : Phase::OtherPayload);
        slab_.commit(got);
    }
    if (data) {
        // A small payload is copied out, so that holding it does not hold a whole block.
        if (header.length > small_data_copy_limit) co_return p::Data{header.stream_id, slab_.split(header.length)};
        auto bytes = p::SharedBytes::copy_of(slab_.pending().first(header.length));
        slab_.consume(header.length);
        co_return p::Data{header.stream_id, std::move(bytes)};
    }

    const auto payload = slab_.pending().first(header.length);
    slab_.consume(header.length);
    co_return p::decode_frame_payload(header.kind, header.stream_id, payload);
}

asio::awaitable<std::size_t> write_frame_parts(PeerStream& stream, std::span<const std::uint8_t> header,
                                               std::span<const std::uint8_t> payload) {
    std::size_t header_at = 0, payload_at = 0, calls = 0;
    while (header_at < header.size() || payload_at < payload.size()) {
        // Rest of the header and rest of the payload, whichever are left, in one call.
        std::array<asio::const_buffer, 2> parts;
        std::size_t count = 0;
        if (header_at < header.size()) parts[count++] = asio::buffer(header.data() + header_at, header.size() - header_at);
        if (payload_at < payload.size()) {
            parts[count++] = asio::buffer(payload.data() + payload_at, payload.size() - payload_at);
        }
        const std::size_t written = co_await stream.write_some(std::span<const asio::const_buffer>(parts.data(), count));
        ++calls;
        if (written == 0) throw IoError(asio::error::broken_pipe, std::string(msg_write_zero));
        const std::size_t to_header = std::min(written, header.size() - header_at);
        header_at += to_header;
        payload_at += written - to_header;
    }
    co_return calls;
}

// Not a coroutine itself: the frame's checks run here and the writes in
// write_frame_parts, one coroutine frame less per frame.
asio::awaitable<std::size_t> write_frame(const p::PeerFrame& frame, PeerStream& stream,
                                         FrameWriteScratch& scratch) {
    std::span<const std::uint8_t> payload;
    p::FrameHeader header;
    if (const auto* data = std::get_if<p::Data>(&frame)) {
        payload = data->data.span();  // sent in place
        header.kind = static_cast<std::uint8_t>(p::FrameKind::Data);
        header.stream_id = data->id;
    } else {
        const p::EncodedFrame encoded = p::encode_frame_payload(frame, scratch.payload);
        payload = scratch.payload;
        header.kind = encoded.kind;
        header.stream_id = encoded.stream_id;
    }
    p::check_frame_length(payload.size());
    header.length = static_cast<std::uint32_t>(payload.size());
    scratch.header = p::encode_frame_header(header);
    return write_frame_parts(stream, scratch.header, payload);
}

bool FrameHandOver::operator()(const p::PeerFrame& frame) {
    if (!available_) return false;
    p::FrameHeader header;
    std::span<const std::uint8_t> payload;
    try {
        if (const auto* data = std::get_if<p::Data>(&frame)) {
            payload = data->data.span();
            header.kind = static_cast<std::uint8_t>(p::FrameKind::Data);
            header.stream_id = data->id;
        } else {
            const p::EncodedFrame e = p::encode_frame_payload(frame, encoded_);
            payload = encoded_;
            header.kind = e.kind;
            header.stream_id = e.stream_id;
        }
        p::check_frame_length(payload.size());
    } catch (const std::exception&) {
        return false;  // queued: the writer's own encoding reports it
    }
    if (p::frame_header_size + payload.size() > frame_hand_over_limit) return false;
    header.length = static_cast<std::uint32_t>(payload.size());
    const auto head = p::encode_frame_header(header);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(payload.data(), payload.size())};
    const WrittenNow written =
        stream_.try_write_now(std::span<const asio::const_buffer>(parts.data(), payload.empty() ? 1 : 2))
            .value_or(WrittenNow{});
    if (written.bytes == head.size() + payload.size() && !written.flush_needed) return true;
    // Queued: the writer's batch skips what was taken, and its flush sends what a TLS
    // session sealed but the socket did not take yet.
    first_written_ = written.bytes;
    return false;
}

asio::awaitable<FrameBatchStats> write_collected_frames(PeerStream& stream, FrameWriteScratch& scratch) {
    FrameBatchStats stats;
    auto& frames = scratch.frames;
    auto& headers = scratch.headers;
    auto& gather = scratch.gather;
    headers.resize(frames.size());
    scratch.encoded.clear();

    // Every frame checked and encoded first: a refused frame leaves the stream untouched.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        p::FrameHeader header;
        if (const auto* data = std::get_if<p::Data>(&frames[i])) {
            header.kind = static_cast<std::uint8_t>(p::FrameKind::Data);
            header.stream_id = data->id;
            p::check_frame_length(data->data.size());
            header.length = static_cast<std::uint32_t>(data->data.size());
        } else {
            const p::EncodedFrame encoded = p::encode_frame_payload(frames[i], scratch.payload);
            p::check_frame_length(scratch.payload.size());
            header.kind = encoded.kind;
            header.stream_id = encoded.stream_id;
            header.length = static_cast<std::uint32_t>(scratch.payload.size());
            scratch.encoded.insert(scratch.encoded.end(), scratch.payload.begin(), scratch.payload.end());
        }
        headers[i] = p::encode_frame_header(header);
    }

    // The gather list, built once `encoded` no longer moves; no empty entries.
    gather.clear();
    std::size_t encoded_at = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        gather.push_back(asio::buffer(headers[i]));
        if (const auto* data = std::get_if<p::Data>(&frames[i])) {
            ++stats.data_frames;
            stats.data_bytes += data->data.size();
            if (!data->data.empty()) gather.push_back(asio::buffer(data->data.data(), data->data.size()));
        } else {
            const std::size_t length = p::decode_frame_header(headers[i]).length;
            if (length > 0) gather.push_back(asio::buffer(scratch.encoded.data() + encoded_at, length));
            encoded_at += length;
        }
    }
    stats.frames = frames.size();

    std::size_t at = 0;
    // Skip what an earlier write of the first frame has sent already.
    for (std::size_t skip = std::exchange(scratch.first_written, 0); skip > 0 && at < gather.size();) {
        const std::size_t take = std::min(skip, gather[at].size());
        gather[at] += take;
        skip -= take;
        if (gather[at].size() == 0) ++at;
    }
    while (at < gather.size()) {
        std::size_t written =
            co_await stream.write_some(std::span<const asio::const_buffer>(gather.data() + at, gather.size() - at));
        ++stats.vectored_writes;
        if (written == 0) throw IoError(asio::error::broken_pipe, std::string(msg_write_zero));
        while (written > 0) {
            const std::size_t take = std::min(written, gather[at].size());
            gather[at] += take;
            written -= take;
            if (gather[at].size() == 0) ++at;
        }
    }
    co_await stream.flush();
    stats.flushes = 1;
    frames.clear();  // drops the Data views, so their slab blocks can be reused
    co_return stats;
}

}  // namespace kestovarn::transport
