// The names a peer link speaks before its first frame: the seven transport protocols
// offered and accepted in the KVN1 handshake, and this build's data-plane features.
// Light on purpose (no JSON): every transport header names a protocol.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovarn::protocol {

// In-memory order; only the wire name ever leaves the process.
enum class TransportProtocol : std::uint8_t {
    SshNative,   // one SSH direct-tcpip channel per proxied connection, no frames
    QuicNative,  // one QUIC stream per proxied connection, no frames
    Quic,        // frames over a QUIC stream
    TlsTcp,      // frames over TLS over TCP
    Tcp,         // frames over plain TCP
    SshDirect,   // frames over an SSH direct-tcpip channel
    SshExec,     // frames over the stdio of the remote helper started through SSH
};

inline constexpr std::array<std::string_view, 7> transport_protocol_names = {
    "ssh-native", "quic-native", "quic", "tls-tcp", "tcp", "ssh-direct", "ssh-exec",
};

// The wire name, also the text form used in messages and logs.
constexpr std::string_view to_string(TransportProtocol p) {
    return transport_protocol_names[static_cast<std::size_t>(p)];
}

// Exact, case-sensitive match of a wire name; nothing else (no aliases).
std::optional<TransportProtocol> find_transport_protocol(std::string_view name);

// Like find_transport_protocol, but an unknown name throws common::Error with
// "unknown variant `{name}`, expected one of `ssh-native`, ..., `ssh-exec`".
TransportProtocol parse_transport_protocol(std::string_view name);

// This build's data-plane features, always these seven in this order.
inline constexpr std::array<std::string_view, 7> local_feature_names = {
    "frames-v1",
    "socks5h",
    "tcp-connect",
    "udp-associate",
    "ssh-native-direct-tcpip",
    "quic-native-streams-v1",
    "channel-token-v1",
};

// The feature of a node that takes the peer token inside its TLS and QUIC channels. Nodes
// of the earlier handshake took it before the channel and carry the same version text, so
// only this word tells a node to update from one to adopt.
inline constexpr std::string_view channel_token_feature = local_feature_names[6];

// A fresh list of local_feature_names, in order.
std::vector<std::string> local_data_plane_features();

}  // namespace kestovarn::protocol
