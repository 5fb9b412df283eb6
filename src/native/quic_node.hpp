// The node's side of a QUIC peer connection: the KVN1 handshake on the first stream,
// then either a quic-native route session (QNC1 hello and welcome, pongs for the
// client's pings, one flow per further stream) or the framed "quic" link. The node
// daemon's QUIC listener runs accept_quic_peer_connection for every connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/serve_loop.hpp"
#include "transport/quic/engine.hpp"
#include "transport/quic/listener.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

inline constexpr std::uint64_t node_header_timeout_secs = 10;  // s, the QNT1 header of a flow
inline constexpr std::uint64_t node_egress_timeout_secs = 10;  // s, reaching the destination
inline constexpr std::uint64_t node_route_hello_timeout_secs = 10;  // s, the route hello

// What the node's QUIC peer connections need of the daemon.
struct QuicPeerService {
    std::string node;  // the daemon's node name, sent in every welcome
    // The token each connection's first stream must open with, read afresh per
    // connection; empty function or nullopt: none is read.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> token;
    std::shared_ptr<remote::TransportCounters> counters = std::make_shared<remote::TransportCounters>();
    std::chrono::milliseconds first_byte_timeout{15000};
    // Completes when the node shuts down; every connection then closes with "done" so its
    // peer knows at once. Empty: never.
    transport::ShutdownWait shutdown;
};

// One flow of a route session: header (10 s), route check, egress (10 s), relay.
boost::asio::awaitable<void> handle_quic_native_stream(transport::quic::QuicBiStream stream, std::string route_id,
                                                       transport::quic::udp::endpoint peer,
                                                       std::shared_ptr<const QuicPeerService> service);

// Throws what ended the connection; a peer's normal close is success.
boost::asio::awaitable<void> handle_quic_peer_connection(transport::quic::QuicConnection connection,
                                                         transport::quic::udp::endpoint peer,
                                                         std::shared_ptr<const QuicPeerService> service);

// Logs a failure ("node QUIC transport failed") and closes with code 0, reason "error".
boost::asio::awaitable<void> accept_quic_peer_connection(transport::quic::udp::endpoint peer,
                                                         transport::quic::QuicConnection connection,
                                                         std::shared_ptr<const QuicPeerService> service);

// The listener's connection handler over accept_quic_peer_connection.
transport::quic::QuicConnectionHandler quic_peer_connection_handler(std::shared_ptr<const QuicPeerService> service);

}  // namespace kestovarn::native
