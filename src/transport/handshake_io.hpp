// The KVN1 handshake run on a PeerStream: writing and reading the two records under
// their 10 s deadlines, the connecting side (preamble + hello + welcome checks) and the
// accepting side (preamble check + hello + welcome, then the link goes to the owner's
// serve function). Records and messages themselves: protocol/handshake.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/handshake.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::transport {

// How long the accepting side waits for the whole token preamble.
inline constexpr std::uint64_t token_preamble_timeout_secs = 10;  // s

// Each bounded by protocol::handshake_timeout_secs ("{label} timed out after 10s").
asio::awaitable<void> write_peer_hello(PeerStream& stream, std::string_view label,
                                       const protocol::PeerHello& hello);
asio::awaitable<void> write_peer_welcome(PeerStream& stream, std::string_view label,
                                         const protocol::PeerWelcome& welcome);
asio::awaitable<protocol::PeerHello> read_peer_hello(PeerStream& stream, std::string_view label);
asio::awaitable<protocol::PeerWelcome> read_peer_welcome(PeerStream& stream, std::string_view label);

// Writes the preamble (no deadline of its own): throws "remote token is too long"
// before writing anything.
asio::awaitable<void> write_token_preamble(PeerStream& stream, std::string_view token);

// Connecting side: preamble when `token` is set (in the clear on plain streams, as the
// channel's first bytes over TLS and QUIC), hello offering `offered`, welcome checked.
// Over TLS and QUIC a welcome that does not come after the token is explained: a node
// of an earlier version reads no token there and closes. Returns the peer's welcome.
asio::awaitable<protocol::PeerWelcome> client_peer_handshake(PeerStream& stream, std::string node,
                                                             protocol::TransportProtocol offered,
                                                             std::optional<std::string> token);

// Where an accepting handshake failed: the token preamble, or the hello and welcome.
enum class HandshakeStep { Token, Records };

// Whether and how an accepting side reads the token preamble (when it holds a token).
enum class Preamble {
    None,       // never: a TLS listener that demands client certificates, which prove the client
    Plain,      // plain TCP: anything but the token is refused without a byte
    InChannel,  // TLS without client certificates, QUIC: the same preamble inside the channel
};

// Over TLS or QUIC, before the hello: true when the preamble carried `expected`. False
// when a hello came in its place (a client without the token): that hello has been read
// whole and answered with protocol::token_refusal_welcome, and the caller ends the link.
// Throws "invalid token" (nothing written) or the read errors; bounded by
// token_preamble_timeout_secs.
asio::awaitable<bool> accept_channel_token(PeerStream& stream, std::string expected, std::string_view label);

// The accepting side's view of its owner (daemon state or remote helper).
struct HandshakeServer {
    std::string node;  // goes out as `node` of every welcome
    // The token expected in the preamble, read afresh per connection; nullopt: none.
    // Empty function: this listener never expects a preamble.
    std::function<asio::awaitable<std::optional<std::string>>()> token;
    // Serves an accepted link until it ends; its errors are discarded by the caller.
    std::function<asio::awaitable<void>(PeerLink link, asio::ip::tcp::endpoint peer)> serve;
    // Names the preamble wait in its time-out text ("{} timed out after 10s").
    std::string token_label = "read token preamble";
    // Optional reports for owners that log their peers (the listeners themselves stay
    // silent): a handshake that failed, and one that accepted a link.
    std::function<void(HandshakeStep step, const asio::ip::tcp::endpoint& peer, const std::exception& error)>
        on_failure;
    std::function<void(const asio::ip::tcp::endpoint& peer, const protocol::PeerHello& hello)> on_accepted;
};

// Accepting side on one connection up to the accepted link: token check (bounded by
// token_preamble_timeout_secs; a preamble whose length is not the token's is refused
// before its bytes are read), hello, welcome. Throws "invalid token", the read/write
// errors, or "peer handshake rejected: {}" after a refusing welcome, after telling
// `server.on_failure`; the caller drops the stream.
asio::awaitable<PeerLink> accept_peer_handshake(PeerStream stream, asio::ip::tcp::endpoint peer,
                                                const HandshakeServer& server,
                                                std::span<const protocol::TransportProtocol> accepting_set,
                                                Preamble preamble);

// accept_peer_handshake, then `server.serve` with the link.
asio::awaitable<void> serve_peer_handshake(PeerStream stream, asio::ip::tcp::endpoint peer,
                                           std::shared_ptr<const HandshakeServer> server,
                                           std::span<const protocol::TransportProtocol> accepting_set,
                                           Preamble preamble);

}  // namespace kestovarn::transport
