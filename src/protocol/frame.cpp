#include "protocol/frame.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::protocol {
namespace {

// Every codec message, in one place.
constexpr std::string_view msg_string_too_long = "string too long";
constexpr std::string_view msg_truncated = "payload truncated";
constexpr std::string_view msg_overflow = "payload length overflow";
constexpr std::string_view msg_invalid_utf8 = "invalid utf-8 string in frame";
constexpr std::string_view msg_trailing = "frame payload has {} trailing bytes";
constexpr std::string_view msg_unknown_kind = "unknown frame type {}";
constexpr std::string_view msg_too_large = "frame too large: {}";

[[noreturn]] void fail(std::string_view message) { throw common::Error(std::string(message)); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_str16(std::vector<std::uint8_t>& out, std::string_view text) {
    if (text.size() > max_str16) fail(msg_string_too_long);
    put_u16(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void expect_end(const PayloadCursor& cursor) {
    if (!cursor.at_end()) throw common::Error(fmt::format(fmt::runtime(msg_trailing), cursor.remaining()));
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

FrameKind frame_kind(const PeerFrame& frame) {
    return static_cast<FrameKind>(frame.index() + 1);
}

std::array<std::uint8_t, frame_header_size> encode_frame_header(const FrameHeader& h) {
    return {h.kind,
            static_cast<std::uint8_t>(h.stream_id >> 24), static_cast<std::uint8_t>(h.stream_id >> 16),
            static_cast<std::uint8_t>(h.stream_id >> 8), static_cast<std::uint8_t>(h.stream_id),
            static_cast<std::uint8_t>(h.length >> 24), static_cast<std::uint8_t>(h.length >> 16),
            static_cast<std::uint8_t>(h.length >> 8), static_cast<std::uint8_t>(h.length)};
}

FrameHeader decode_frame_header(std::span<const std::uint8_t, frame_header_size> b) {
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
               std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
    };
    return {b[0], be32(1), be32(5)};
}

void check_frame_length(std::uint64_t length) {
    if (length > max_frame_payload) throw common::Error(fmt::format(fmt::runtime(msg_too_large), length));
}

EncodedFrame encode_frame_payload(const PeerFrame& frame, std::vector<std::uint8_t>& out) {
    out.clear();
    const auto kind = static_cast<std::uint8_t>(frame_kind(frame));
    return std::visit(
        [&](const auto& f) -> EncodedFrame {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, OpenTcp>) {
                out.reserve(f.host.size() + 5 + (f.egress_proxy ? f.egress_proxy->size() + 2 : 0));
                put_str16(out, f.host);
                put_u16(out, f.port);
                out.push_back(f.egress_proxy ? 1 : 0);
                if (f.egress_proxy) put_str16(out, *f.egress_proxy);
                return {kind, f.id};
            } else if constexpr (std::is_same_v<T, OpenResult>) {
                out.reserve(f.message.size() + 3);
                out.push_back(f.ok ? 1 : 0);
                put_str16(out, f.message);
                return {kind, f.id};
            } else if constexpr (std::is_same_v<T, Data>) {
                out.assign(f.data.data(), f.data.data() + f.data.size());
                return {kind, f.id};
            } else if constexpr (std::is_same_v<T, Close>) {
                out.reserve(f.reason.size() + 2);
                put_str16(out, f.reason);
                return {kind, f.id};
            } else if constexpr (std::is_same_v<T, UdpDatagram>) {
                out.reserve(f.host.size() + f.data.size() + 8);
                put_str16(out, f.host);
                put_u16(out, f.port);
                put_u32(out, static_cast<std::uint32_t>(f.data.size()));
                out.insert(out.end(), f.data.begin(), f.data.end());
                return {kind, f.id};
            } else {
                static_assert(std::is_same_v<T, Log>);
                out.reserve(f.text.size() + 2);
                put_str16(out, f.text);
                return {kind, 0};
            }
        },
        frame);
}

std::span<const std::uint8_t> PayloadCursor::take(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() - pos_) fail(msg_overflow);
    if (pos_ + n > payload_.size()) fail(msg_truncated);
    auto bytes = payload_.subspan(pos_, n);
    pos_ += n;
    return bytes;
}

std::uint8_t PayloadCursor::u8() { return take(1)[0]; }

std::uint16_t PayloadCursor::u16() {
    auto b = take(2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t PayloadCursor::u32() {
    auto b = take(4);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::string read_frame_str16(PayloadCursor& cursor) {
    const std::uint16_t len = cursor.u16();
    auto bytes = cursor.take(len);
    if (!common::is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
        common::throw_with_cause(std::string(msg_invalid_utf8), "invalid utf-8 sequence");
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

PeerFrame decode_frame_payload(std::uint8_t kind, std::uint32_t stream_id,
                               std::span<const std::uint8_t> payload) {
    PayloadCursor cursor(payload);
    switch (static_cast<FrameKind>(kind)) {
    case FrameKind::OpenTcp: {
        OpenTcp f{stream_id, read_frame_str16(cursor), cursor.u16(), std::nullopt};
        if (!cursor.at_end() && cursor.u8() != 0) f.egress_proxy = read_frame_str16(cursor);
        expect_end(cursor);
        return f;
    }
    case FrameKind::OpenResult: {
        const bool ok = cursor.u8() != 0;
        OpenResult f{stream_id, ok, read_frame_str16(cursor)};
        expect_end(cursor);
        return f;
    }
    case FrameKind::Data:
        return Data{stream_id, SharedBytes::copy_of(payload)};
    case FrameKind::Close: {
        Close f{stream_id, read_frame_str16(cursor)};
        expect_end(cursor);
        return f;
    }
    case FrameKind::UdpDatagram: {
        UdpDatagram f{stream_id, read_frame_str16(cursor), cursor.u16(), {}};
        const std::uint32_t n = cursor.u32();
        f.data = to_vector(cursor.take(n));
        expect_end(cursor);
        return f;
    }
    case FrameKind::Log: {
        Log f{read_frame_str16(cursor)};
        expect_end(cursor);
        return f;
    }
    }
    throw common::Error(fmt::format(fmt::runtime(msg_unknown_kind), kind));
}

}  // namespace kestovarn::protocol
