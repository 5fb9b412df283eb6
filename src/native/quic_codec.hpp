// The two wire formats of the quic-native plane without I/O: QNC1 route control frames on
// a connection's control stream (hello, welcome, ping, pong as length-prefixed JSON) and
// the QNT1 flow header that opens every data stream (route, destination, flow id), after
// which the stream carries the client's bytes unchanged. Free of Asio, so it is fuzzed
// alone; quic_wire.hpp reads and writes them on a stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestovarn::native {

// ---- QNC1 ------------------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 4> control_magic{'Q', 'N', 'C', '1'};
inline constexpr std::uint16_t control_version = 1;
inline constexpr std::uint32_t max_control_body = 65536;  // bytes, inclusive
inline constexpr std::size_t control_head_size = 10;      // magic, version, length

struct RouteControlHello {
    std::uint16_t version = control_version;
    std::string route_id;
    std::string node;
    std::vector<std::string> features;
    std::vector<std::string> preferred_protocols;
    bool operator==(const RouteControlHello&) const = default;
};

struct RouteControlWelcome {
    std::uint16_t version = control_version;
    std::string route_id;
    bool accepted = false;
    std::optional<std::string> selected_protocol;
    std::string message;
    bool operator==(const RouteControlWelcome&) const = default;
};

struct RouteControlPing {
    std::uint64_t seq = 0;
    bool operator==(const RouteControlPing&) const = default;
};
struct RouteControlPong {
    std::uint64_t seq = 0;
    bool operator==(const RouteControlPong&) const = default;
};

using RouteControlFrame = std::variant<RouteControlHello, RouteControlWelcome, RouteControlPing, RouteControlPong>;

// Compact JSON body, "kind" first, then the variant's fields in declaration order.
std::string serialize_route_control_frame(const RouteControlFrame& frame);
// The whole frame (head and body); "QUIC-native control frame too large: {}".
std::vector<std::uint8_t> encode_route_control_frame(const RouteControlFrame& frame);
// The body as JSON (only white space may follow the value); the JSON reader's errors.
RouteControlFrame deserialize_route_control_frame(std::string_view body);
// The head's parts as the reader takes them: "invalid QUIC-native control frame magic",
// "unsupported QUIC-native control frame version {}; expected {}", and the body length
// ("QUIC-native control frame too large: {}" above max_control_body).
void check_control_magic(std::span<const std::uint8_t, 4> magic);
void check_control_version(std::span<const std::uint8_t, 2> version);
std::uint32_t decode_control_length(std::span<const std::uint8_t, 4> length);

// ---- QNT1 ------------------------------------------------------------------------------

inline constexpr std::array<std::uint8_t, 4> flow_magic{'Q', 'N', 'T', '1'};
inline constexpr std::uint16_t flow_version = 1;
inline constexpr std::size_t flow_prefix_size = 8;
inline constexpr std::size_t flow_fixed_payload = 13;  // reserved, stream id, target kind
inline constexpr std::size_t max_flow_payload = 65535;

enum class QuicNativeTargetKind : std::uint8_t { Requested = 1, Fixed = 2 };

struct QuicNativeFlowHeader {
    std::string route_id;
    std::string host;
    std::uint16_t port = 0;
    QuicNativeTargetKind target_kind = QuicNativeTargetKind::Requested;
    std::optional<std::string> egress_proxy;
    std::uint64_t stream_id = 0;
    std::uint32_t reserved = 0;
    bool operator==(const QuicNativeFlowHeader&) const = default;
};

std::vector<std::uint8_t> encode_flow_header(const QuicNativeFlowHeader& header);
// `bytes` holds exactly one prefix and its payload.
QuicNativeFlowHeader decode_flow_header(std::span<const std::uint8_t> bytes);

struct FlowHeaderCursor {
    std::span<const std::uint8_t> payload;
    std::size_t position = 0;
};
std::string read_flow_header_str16(FlowHeaderCursor& cursor);

}  // namespace kestovarn::native
