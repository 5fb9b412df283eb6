// The QUIC client operations: a client endpoint with its connection under a deadline,
// one bidirectional stream under a deadline (both shared with the quic-native plane
// and route preflight, whose labels begin with a verb: "failed to {label}"), and the
// framed QUIC peer link of the "quic" transport mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/quic_options.hpp"
#include "transport/peer_stream.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/engine.hpp"

namespace kestovarn::transport::quic {

inline constexpr std::chrono::milliseconds min_quic_timeout{1};  // ms, floor of the shared operations

struct QuicClientConnection {
    QuicConnection connection;
    QuicClientEndpoint endpoint;  // keep with the connection while it is used
};

// Binds 0.0.0.0:0, builds the client configuration from `roots` and `options`, connects
// to `remote` as `server_name` within `timeout` (at least 1 ms). Errors: "failed to
// create QUIC client endpoint", the configuration's, "failed to create QUIC connect
// request", "{label} timed out after {} ms", "failed to {label}".
asio::awaitable<QuicClientConnection> create_quic_client_endpoint(std::vector<Der> roots, std::string label,
                                                                  std::chrono::nanoseconds timeout,
                                                                  udp::endpoint remote, std::string server_name,
                                                                  common::QuicTransportOptions options);

// One stream within `timeout` (at least 1 ms); the stream holds its own connection
// handle. Errors: "{label} timed out after {} ms", "failed to {label}".
asio::awaitable<QuicBiStream> open_quic_bidi_stream(std::chrono::nanoseconds timeout, const QuicConnection& connection,
                                                    std::string label);

// The route settings the framed QUIC client reads.
struct QuicClientSettings {
    std::optional<udp::endpoint> remote_quic;
    std::optional<std::filesystem::path> remote_ca;
    std::string remote_name = "localhost";
    std::optional<std::filesystem::path> remote_client_cert;
    std::optional<std::filesystem::path> remote_client_key;
    std::uint64_t connect_timeout_secs = 30;  // s, for the connect and again for the stream
    common::QuicTransportOptions quic;
    std::optional<std::string> remote_token;  // the stream's first bytes, as its preamble
};

// Own endpoint, own connection, one stream, the token preamble, KVN1 handshake offering
// "quic". The link
// owns stream, connection and endpoint. One attempt, no retry.
asio::awaitable<PeerLink> connect_quic_transport(QuicClientSettings settings, std::string node_label);

}  // namespace kestovarn::transport::quic
