// QUIC configurations: the transport settings mapped from QuicTransportOptions, and the
// client and server configurations (TLS 1.3 credentials over GnuTLS plus those
// settings) that every connection of an endpoint shares read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/quic_options.hpp"
#include "transport/pem.hpp"

namespace kestovarn::transport::quic {

using Der = DerBytes;

// The five values the options set; everything else stays at ngtcp2's defaults.
struct TransportSettings {
    std::uint64_t max_idle_timeout_ms = 60000;      // ms
    std::uint64_t keep_alive_interval_secs = 10;    // s
    std::uint64_t max_bidi_streams = 256;           // streams the peer may open at once
    std::uint64_t stream_receive_window = 2097152;  // bytes
    std::uint64_t receive_window = 16777216;        // bytes
};

// Validates and clamps (errors of validate_quic_transport_options unchanged), then maps.
std::shared_ptr<const TransportSettings> apply_quic_transport_options(const common::QuicTransportOptions& options);

struct TlsCredentials;  // GnuTLS certificate credentials, defined in gnutls_glue.hpp

struct QuicClientConfig {
    std::shared_ptr<const TlsCredentials> credentials;  // the roots, nothing else
    std::shared_ptr<const TransportSettings> transport;
};

// Half-open connections (handshake not complete) of a server endpoint from which a client's
// first Initial is answered with a Retry: only a client that receives at its source address
// gets any state. Below it no round trip is added.
inline constexpr std::size_t retry_from_half_open = 16;

// The key of a server configuration's Retry tokens.
using RetryKey = std::array<std::uint8_t, 32>;

struct QuicServerConfig {
    std::shared_ptr<const TlsCredentials> credentials;  // chain and key
    std::shared_ptr<const TransportSettings> transport;
    // Random for each configuration built: its tokens do not outlive it (nor a restart).
    std::shared_ptr<const RetryKey> retry_key;
    // Half-open connections from which clients must prove their address; 0: every client.
    std::size_t retry_from = retry_from_half_open;
};

// Roots in order; "failed to add QUIC root certificate" at the first one refused,
// "failed to build QUIC client config" for an empty list, then the options' errors.
QuicClientConfig build_quic_client_config(std::span<const Der> roots, const common::QuicTransportOptions& options);

// Chain (leaf first) and its private key; "failed to build QUIC server config" when
// refused, then the options' errors.
QuicServerConfig build_quic_server_config(std::span<const Der> chain, const PrivateKeyDer& key,
                                          const common::QuicTransportOptions& options);

}  // namespace kestovarn::transport::quic
