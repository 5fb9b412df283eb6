// The KVN1 peer handshake as data: the token preamble, the "KVN1" envelope, the
// PeerHello / PeerWelcome records with their strict JSON reading, the accepting side's
// choice and the connecting side's checks. No I/O: transport/handshake_io.hpp runs the
// exchange on a stream; fuzz/handshake_fuzz.cpp feeds the envelope checks and readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/transport_protocol.hpp"

namespace kestovarn::protocol {

inline constexpr std::uint16_t peer_protocol_version = 1;
inline constexpr std::array<std::uint8_t, 4> handshake_magic = {'K', 'V', 'N', '1'};
inline constexpr std::size_t handshake_head_size = 8;          // bytes: magic + length
inline constexpr std::uint32_t max_handshake_body = 65536;     // bytes, inclusive
inline constexpr std::size_t max_token_size = 65535;           // bytes
inline constexpr std::uint64_t handshake_timeout_secs = 10;    // s, per message

// Feature name -> JSON value, byte-ordered by name; a peer's values are kept as sent.
using FeatureBits = std::map<std::string, nlohmann::json>;
FeatureBits local_feature_bits();

struct PeerHello {
    std::uint16_t version = peer_protocol_version;
    std::string node;
    std::vector<TransportProtocol> protocols;  // the sender's preference order
    std::vector<std::string> features;
    FeatureBits feature_bits;
    std::optional<std::string> binary_version;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    bool operator==(const PeerHello&) const = default;
};

struct PeerWelcome {
    std::uint16_t version = peer_protocol_version;
    std::string node;
    std::optional<TransportProtocol> accepted;  // absent: refused
    std::vector<std::string> features;
    FeatureBits feature_bits;
    std::optional<std::string> binary_version;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::string message;  // "ok" or the reason of the refusal
    bool operator==(const PeerWelcome&) const = default;
};

// This build's records: version 1, local features, binary version, os and arch.
PeerHello make_local_hello(std::string node, TransportProtocol offered);
PeerWelcome make_local_welcome(std::string node, std::optional<TransportProtocol> accepted,
                               std::string message);

// Compact JSON bodies in declared field order.
std::string encode_peer_hello(const PeerHello& hello);
std::string encode_peer_welcome(const PeerWelcome& welcome);

// Strict readers (common/json_decode.hpp): one record, unknown keys skipped, a known key
// twice, a missing required key or an unknown protocol name fail. Throw common::Error
// with the reader's message and position (the caller adds "failed to decode peer handshake").
PeerHello decode_peer_hello(std::string_view body);
PeerWelcome decode_peer_welcome(std::string_view body);

// Envelope head for a body of `body_size` bytes; throws "peer handshake too large: {}".
std::array<std::uint8_t, handshake_head_size> encode_handshake_head(std::size_t body_size);
// Throws "invalid peer handshake magic".
void check_handshake_magic(std::span<const std::uint8_t, 4> magic);
// Big-endian length; throws "peer handshake too large: {}" above max_handshake_body.
std::uint32_t decode_handshake_length(std::span<const std::uint8_t, 4> length);

// Token preamble: 2-byte big-endian length + bytes. Throws "remote token is too long".
// Plain TCP sends it in the clear; TLS (without a client certificate) and QUIC send the
// same bytes as the first of the encrypted channel.
std::array<std::uint8_t, 2> encode_token_length(std::string_view token);
// Constant-time in the bytes compared: the time taken does not depend on where they differ.
bool tokens_equal(std::span<const std::uint8_t> received, std::string_view expected);

// The refusal a TLS or QUIC listener that holds a token writes when a hello comes where
// the preamble belongs (a client without the token, or one of a version that sent none
// there). It tells nothing of the node: no name, features or version.
inline constexpr std::string_view token_required_message =
    "this node serves a TLS or QUIC link only with its token (--remote-token) or a client certificate it trusts; "
    "a client of an earlier version sends no token there: update it";
PeerWelcome token_refusal_welcome();
bool is_handshake_magic(std::span<const std::uint8_t, 4> bytes);

// The accepting side's answer to `hello` for the set of protocols it carries.
struct HandshakeAnswer {
    std::optional<TransportProtocol> accepted;
    std::string message;
};
HandshakeAnswer choose_peer_protocol(const PeerHello& hello,
                                     std::span<const TransportProtocol> accepting_set);

// The connecting side's checks of a welcome to an offer of `offered`; throws
// "peer version mismatch: ...", "peer rejected handshake: ...",
// "peer accepted unexpected protocol ...".
void check_peer_welcome(const PeerWelcome& welcome, TransportProtocol offered);

// Accepting sets.
inline constexpr std::array<TransportProtocol, 2> plain_tcp_accepting_set = {
    TransportProtocol::SshDirect, TransportProtocol::Tcp};
inline constexpr std::array<TransportProtocol, 1> tls_accepting_set = {TransportProtocol::TlsTcp};
inline constexpr std::array<TransportProtocol, 2> quic_accepting_set = {
    TransportProtocol::QuicNative, TransportProtocol::Quic};

}  // namespace kestovarn::protocol
