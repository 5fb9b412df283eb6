// The two wire formats of the quic-native plane: QNC1 route control frames on a
// connection's control stream (hello, welcome, ping, pong as length-prefixed JSON) and
// the QNT1 flow header that opens every data stream (route, destination, flow id), after
// which the stream carries the client's bytes unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transport/peer_stream.hpp"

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

boost::asio::awaitable<void> write_route_control_frame(transport::PeerStreamImpl& stream,
                                                       const RouteControlFrame& frame);
boost::asio::awaitable<RouteControlFrame> read_route_control_frame(transport::PeerStreamImpl& stream);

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

// Reads the prefix, then exactly the announced payload, then decodes; no time limit.
boost::asio::awaitable<QuicNativeFlowHeader> read_flow_header(transport::PeerStreamImpl& stream);

// Exact reads and whole writes on a stream implementation (eof as asio::error::eof).
boost::asio::awaitable<void> read_exact(transport::PeerStreamImpl& stream, boost::asio::mutable_buffer buffer);
boost::asio::awaitable<void> write_all(transport::PeerStreamImpl& stream, boost::asio::const_buffer buffer);

}  // namespace kestovarn::native
