// KVN frames: the 9-byte header, the six frame kinds and their payload codec.
// Pure bytes in, bytes out (no I/O, no Asio) so it can be fuzzed; the async reader and
// writer over a PeerStream live in transport/frame_io.hpp.
//
// Use: build a `PeerFrame` (e.g. `Data{id, bytes}`), hand it to the link's writer;
// the reader hands back `PeerFrame`s; `std::visit` or `std::get_if` on them.
// Codec errors are common::Error with the messages in frame_messages below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bytes.hpp"

namespace kestovarn::protocol {

inline constexpr std::size_t frame_header_size = 9;                // bytes
inline constexpr std::uint32_t max_frame_payload = 16 * 1024 * 1024;  // bytes, inclusive
inline constexpr std::size_t max_str16 = 65535;                    // bytes
inline constexpr std::size_t frame_batch_limit = 32;               // frames per flush

// Wire kind = variant index + 1.
enum class FrameKind : std::uint8_t { OpenTcp = 1, OpenResult, Data, Close, UdpDatagram, Log };

struct OpenTcp {
    std::uint32_t id = 0;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> egress_proxy;  // URL of an upstream proxy for the far side
    bool operator==(const OpenTcp&) const = default;
};

struct OpenResult {
    std::uint32_t id = 0;
    bool ok = false;
    std::string message;
    bool operator==(const OpenResult&) const = default;
};

// An empty Data frame is valid (the peers use it as end of one direction).
struct Data {
    std::uint32_t id = 0;
    SharedBytes data;
    bool operator==(const Data&) const = default;
};

struct Close {
    std::uint32_t id = 0;
    std::string reason;
    bool operator==(const Close&) const = default;
};

struct UdpDatagram {
    std::uint32_t id = 0;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const UdpDatagram&) const = default;
};

// A line of text from the far side for the receiver's log; carries no stream id.
struct Log {
    std::string text;
    bool operator==(const Log&) const = default;
};

using PeerFrame = std::variant<OpenTcp, OpenResult, Data, Close, UdpDatagram, Log>;

FrameKind frame_kind(const PeerFrame& frame);

struct FrameHeader {
    std::uint8_t kind = 0;       // raw: undefined kinds are read whole, then refused
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;    // payload bytes
};

// Header bytes <-> fields, big-endian. decode does not check the limit.
std::array<std::uint8_t, frame_header_size> encode_frame_header(const FrameHeader& header);
FrameHeader decode_frame_header(std::span<const std::uint8_t, frame_header_size> bytes);
// Throws "frame too large: {}" when `length` is over max_frame_payload.
void check_frame_length(std::uint64_t length);

struct EncodedFrame {
    std::uint8_t kind;
    std::uint32_t stream_id;  // 0 for Log
};

// Clears `out`, writes the frame's payload into it and returns the header fields.
// The link writer never calls this for Data (it sends the shared bytes in place); for
// Data it copies, which only tests and fuzzers want. Throws "string too long".
EncodedFrame encode_frame_payload(const PeerFrame& frame, std::vector<std::uint8_t>& out);

// A frame owning copies of its texts and data. Throws the decoder errors.
PeerFrame decode_frame_payload(std::uint8_t kind, std::uint32_t stream_id,
                               std::span<const std::uint8_t> payload);

// Cursor over a payload for str16 and fixed-width fields.
class PayloadCursor {
public:
    explicit PayloadCursor(std::span<const std::uint8_t> payload) : payload_(payload) {}
    std::span<const std::uint8_t> take(std::size_t n);  // "payload truncated"/"...overflow"
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return payload_.size() - pos_; }
    bool at_end() const { return pos_ == payload_.size(); }

private:
    std::span<const std::uint8_t> payload_;
    std::size_t pos_ = 0;
};

// One str16 at the cursor (length, bytes, UTF-8 check); advances the cursor.
std::string read_frame_str16(PayloadCursor& cursor);

}  // namespace kestovarn::protocol
