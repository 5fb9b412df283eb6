// The node's QUIC listener: one server endpoint on the listen address, each incoming
// connection's handshake in a task of its own, each established connection handed to
// the daemon's handler; accept_quic_bidi_stream for the handler's streams, and the
// framed half of that handler (first stream, KVN1 accepting "quic-native" and "quic",
// then the owner's serve function) for owners that serve frames only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/quic_options.hpp"
#include "transport/handshake_io.hpp"
#include "transport/quic/engine.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::transport::quic {

// How long an established connection may wait before the peer opens its first stream;
// the hello on it then has the handshake's own 10 s.
inline constexpr std::uint64_t first_stream_timeout_secs = 10;  // s

// What the listener reads of the daemon's settings (--tls-cert/--tls-key serve TLS and QUIC).
struct QuicListenerSettings {
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    common::QuicTransportOptions options;
};

// Runs the node's handling of one established connection to its end (the daemon's
// accept_quic_peer_connection); it logs its own failures.
using QuicConnectionHandler = std::function<asio::awaitable<void>(udp::endpoint remote, QuicConnection connection)>;

struct QuicListenerContext {
    QuicConnectionHandler handler;
    ShutdownWait shutdown;
    // When set, called once the socket is bound, before the first accept.
    std::function<void()> listening{};
};

// Configures (certificate, key, options: their messages, before any port opens), binds
// ("failed to bind node QUIC transport listener {}") and accepts until shutdown or the
// endpoint closes (success). The handler checks each peer's token; the owner decides
// whether a listener without one may run (the daemon refuses one on a reachable address).
asio::awaitable<void> run_quic_transport_listener(udp::endpoint address, QuicListenerSettings settings,
                                                  QuicListenerContext context);

// One incoming connection: its handshake, then the handler. Failures end it silently.
asio::awaitable<void> serve_quic_incoming_connection(QuicConnection incoming,
                                                     std::shared_ptr<const QuicConnectionHandler> handler);

// The next stream the peer opens, in order; the connection's closing reason otherwise.
asio::awaitable<QuicBiStream> accept_quic_bidi_stream(const QuicConnection& connection);

// The connection's first stream (within first_stream_timeout_secs: "accept first QUIC
// peer stream timed out after 10s"), the accepting handshake (the token preamble inside
// the stream when the server holds a token, "quic-native" and "quic"), then
// server->serve with the link, whose `protocol` tells framed ("quic") from the
// quic-native plane. Throws what ended it.
asio::awaitable<void> serve_quic_framed_connection(udp::endpoint remote, QuicConnection connection,
                                                   std::shared_ptr<const HandshakeServer> server);


}  // namespace kestovarn::transport::quic
