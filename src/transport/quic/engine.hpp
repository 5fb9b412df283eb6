// The QUIC engine on ngtcp2 + GnuTLS over Asio UDP: endpoints (one UDP socket each),
// connections (each on its own strand), and QuicBiStream, the one stream type for
// framed links (as a PeerStream) and the quic-native plane (FIN, reset with an
// application code, the received_data flag). Flow-control credit goes back to the peer
// only as the application consumes bytes, so a slow reader slows the sender.
//
// Use: a client binds a QuicClientEndpoint and connects; a server binds a
// QuicServerEndpoint and accepts incoming connections, whose handshakes run on their
// own strands. Connection and stream operations may be awaited from any executor; a
// stream's reads, writes and finish that need no wait run on the awaiting thread when the
// connection is not busy, so a stream's user may live on another worker than its
// connection and hop to the connection's strand only to wait.
// Errors are boost::system::system_error (transport::IoError) carrying the
// connection's closing reason ("QUIC connection timed out (idle)", ...).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "transport/peer_stream.hpp"
#include "transport/quic/config.hpp"

namespace kestovarn::transport::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Application error code of QuicBiStream::reset, on both halves.
inline constexpr std::uint64_t stream_reset_code = 0x5150;
// Linger of a dropped connection while its streams' sent bytes are unacknowledged.
inline constexpr std::chrono::milliseconds graceful_close_linger{2000};  // ms
// Connections a server endpoint holds at once; Initial packets beyond it are dropped.
inline constexpr std::size_t max_server_connections = 4096;
// Connections of a server endpoint still in their handshake; a newcomer above it closes the
// oldest of them, so clients that never finish cannot keep the others out.
inline constexpr std::size_t max_half_open_connections = 128;
// How long the token of a Retry lets its client in (its Initial comes back at once).
inline constexpr std::chrono::seconds retry_token_lifetime{10};  // s
// UDP socket buffers asked of the kernel (root may exceed net.core.*mem_max).
inline constexpr int udp_socket_buffer = 8 * 1024 * 1024;  // bytes

class ConnectionCore;
struct StreamState;
class EndpointBase;
class ClientEndpointCore;
class ServerEndpointCore;

// A shared handle on one connection. The last handle (streams hold one too) dropped
// closes it with application code 0, after the linger above.
class QuicConnection {
public:
    QuicConnection() = default;
    explicit operator bool() const { return owner_ != nullptr; }

    asio::any_io_executor get_executor() const;  // the connection's strand
    udp::endpoint remote_address() const;
    // Closes now with an application code and reason phrase; pending operations fail.
    // Thread-safe.
    void close(std::uint64_t app_error_code = 0, std::string reason = {}) const;
    // Whether the connection has ended (closed, failed, timed out). Thread-safe.
    bool ended() const;

    // Internal: the engine's core.
    const std::shared_ptr<ConnectionCore>& core() const;

private:
    friend class ClientEndpointCore;
    friend class ServerEndpointCore;
    friend class QuicServerEndpoint;
    friend class QuicClientEndpoint;
    struct Owner;
    explicit QuicConnection(std::shared_ptr<ConnectionCore> core);
    std::shared_ptr<Owner> owner_;
};

class QuicClientEndpoint;

// One bidirectional stream. As a PeerStreamImpl: reads from the receive half (eof at
// the peer's FIN), writes to the send half, shutdown_write finishes it (FIN), close()
// aborts pending operations and releases the stream (FIN after buffered bytes, receive
// half stopped with code 0: no reset code).
class QuicBiStream final : public PeerStreamImpl {
public:
    QuicBiStream(std::shared_ptr<StreamState> state, QuicConnection connection);
    QuicBiStream(QuicBiStream&&) noexcept = default;
    ~QuicBiStream() override;

    std::int64_t id() const;
    const QuicConnection& connection() const { return connection_; }
    // Set by every read that delivers bytes; false when opened or accepted.
    bool received_data() const { return received_data_->load(std::memory_order_relaxed); }
    std::shared_ptr<std::atomic<bool>> received_data_flag() const { return received_data_; }

    asio::any_io_executor get_executor() override;
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override;
    // The same, but the peer's FIN is a 0-byte read rather than eof thrown; `buffer` must
    // not be empty.
    asio::awaitable<std::size_t> read_some_or_end(asio::mutable_buffer buffer);
    // Copies as much as the stream's send buffer takes (at least one byte; waits for room).
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override;
    bool native_vectored_writes() const override { return false; }
    // Takes what the stream and the peer's credit allow at once and sends it from the
    // calling thread (0: the connection is busy or the stream blocked; write_some then).
    std::optional<WrittenNow> try_write_now(std::span<const asio::const_buffer> buffers) override;
    asio::awaitable<void> flush() override;
    asio::awaitable<void> shutdown_write() override;
    void close() noexcept override;

    // A graceful end for the peer (FIN after the buffered bytes).
    void finish();
    // Resets the send half and stops the receive half with stream_reset_code.
    void reset();

    // For framed links: the client endpoint lives exactly as long as the stream.
    void hold_endpoint(std::shared_ptr<void> endpoint) { endpoint_ = std::move(endpoint); }

private:
    std::shared_ptr<StreamState> state_;
    QuicConnection connection_;
    std::shared_ptr<std::atomic<bool>> received_data_;
    std::shared_ptr<void> endpoint_;
};

// Waits for the handshake; throws the connection's error when it fails or closes.
asio::awaitable<void> wait_established(QuicConnection connection);
// Completes once the connection has ended, whatever ended it.
asio::awaitable<void> wait_ended(QuicConnection connection);
// Opens one bidirectional stream, waiting for stream credit; no deadline of its own.
asio::awaitable<QuicBiStream> open_bidi_stream(QuicConnection connection);
// The next stream the peer opened, in the order opened; throws the connection's error.
asio::awaitable<QuicBiStream> accept_bidi_stream(QuicConnection connection);

// A client endpoint: one UDP socket on 0.0.0.0:0 with one connection.
class QuicClientEndpoint {
public:
    // Throws the I/O error of the bind.
    static QuicClientEndpoint bind(asio::any_io_executor executor);

    // Starts the connection (handshake runs in the background; see wait_established).
    // Throws when ngtcp2 or GnuTLS refuse to start it (e.g. an invalid server name).
    QuicConnection connect(const QuicClientConfig& config, const udp::endpoint& remote, const std::string& server_name);

    udp::endpoint local_endpoint() const;
    std::shared_ptr<void> keep_alive() const { return core_; }

private:
    std::shared_ptr<ClientEndpointCore> core_;
};

// A server endpoint: one UDP socket, connections demultiplexed by connection ID. At most
// max_half_open_connections of them are in their handshake (the oldest gives way to a
// newcomer, with a warning at most once per refused_warning_interval); from the
// configuration's retry_from of them on, a new client first gets a Retry and its state only
// once its Initial comes back with the token, so floods from forged or deaf sources hold
// no more than those. A Retry token that does not verify closes its attempt (INVALID_TOKEN).
class QuicServerEndpoint {
public:
    // Throws the I/O error of the bind. `name` names it in warnings (default: "QUIC server
    // endpoint" and its address).
    static QuicServerEndpoint bind(asio::any_io_executor executor, const udp::endpoint& address,
                                   QuicServerConfig config, std::string name = {});
    QuicServerEndpoint() = default;
    QuicServerEndpoint(QuicServerEndpoint&&) noexcept = default;
    QuicServerEndpoint& operator=(QuicServerEndpoint&&) noexcept = default;
    ~QuicServerEndpoint();

    // The next incoming connection (still handshaking), or nullopt once closed.
    asio::awaitable<std::optional<QuicConnection>> accept();
    // Stops accepting; established connections go on until they end, then the socket closes.
    void stop_accepting();

    udp::endpoint local_endpoint() const;

private:
    std::shared_ptr<ServerEndpointCore> core_;
};

}  // namespace kestovarn::transport::quic
