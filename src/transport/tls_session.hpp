// A TLS session over a TCP socket: OpenSSL driven through a BIO of our own instead of
// asio::ssl::stream, whose fixed 17 KiB buffers cost a socket call and a resumption per
// record. Here one socket write carries every record a write made (up to
// tls_write_batch bytes of plaintext, cut into full 16 KiB records) and one socket read
// takes up to tls_read_size bytes, which a read then drains record by record straight
// into the caller's buffer.
// The results are the error codes asio::ssl::stream gives (its ssl category, eof,
// stream_truncated), so callers map them and their texts read the same.
// Every operation but try_write_now starts from the socket's executor (a strand). One
// read and one write may be in flight at once; try_write_now may run on any thread while
// no write is. Every OpenSSL call and the buffers it touches sit behind one short lock
// (never held across a wait); socket writes take turns at the send gate, and sealed
// output leaves in the order it was sealed, so records a read makes (alerts, key
// updates) and a write's records never reorder or interleave on the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "common/async.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::transport::detail {

namespace asio = boost::asio;

// Plaintext sealed per socket write, and ciphertext asked of the socket per read while
// reads fill the buffer; a quiet link reads (and holds) the small size, and a link whose
// writes are small keeps no large write buffer.
inline constexpr std::size_t tls_write_batch = 256 * 1024;      // bytes
inline constexpr std::size_t tls_read_size = 256 * 1024;        // bytes
inline constexpr std::size_t tls_small_read_size = 17 * 1024;   // bytes, a record and its header
inline constexpr std::size_t tls_small_write_size = 64 * 1024;  // bytes, the most kept after small writes

class TlsSession {
public:
    enum class Role { Client, Server };

    // Throws the OpenSSL error when the session cannot be made.
    TlsSession(asio::ip::tcp::socket socket, SSL_CTX* context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Only before the handshake, while nothing else uses the session.
    SSL* native_handle() { return ssl_; }
    asio::ip::tcp::socket& socket() { return socket_; }

    asio::awaitable<boost::system::error_code> handshake(Role role);
    // At least one byte, or the error (eof after the peer's close_notify, stream_truncated
    // when the connection ends without one). Bytes read before an error come first.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    // Seals up to tls_write_batch bytes from the buffers in order and sends them; returns
    // the plaintext bytes taken.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_some(
        std::span<const asio::const_buffer> buffers);
    // From any thread, while no write_some is in flight: seals the buffers whole (up to
    // tls_write_batch bytes, or nothing) and sends them with one non-blocking socket
    // write, if no socket write is under way and nothing sealed waits. What the socket
    // did not take stays sealed, flush_needed: flush() sends it, and every later record
    // goes after it. Nothing taken before the handshake, after our close_notify, or on an
    // OpenSSL error (which the next write_some meets).
    WrittenNow try_write_now(std::span<const asio::const_buffer> buffers);
    // Sends every sealed byte not yet sent.
    asio::awaitable<boost::system::error_code> flush();
    // close_notify, then waits for the peer's (as SSL_shutdown twice).
    asio::awaitable<boost::system::error_code> shutdown();

private:
    enum class Want { Nothing, Output, OutputAndRetry, InputAndRetry };
    struct Bio;

    // One OpenSSL call, under the lock, with asio's classification of its result; `op`
    // returns the call's int result.
    template <class Op>
    Want perform(Op op, boost::system::error_code& ec);
    // Repeats `op` (handshake, shutdown), feeding input and sending output as it asks.
    template <class Op>
    asio::awaitable<boost::system::error_code> drive(Op op);
    // The send gate: one socket write (and one sealing writer) at a time.
    asio::awaitable<common::AsyncMutex::Guard> enter_gate();
    // Sends every sealed byte; records sealed meanwhile go in the same turn. The gate is
    // held by the caller (send_held) or taken here (send_output).
    asio::awaitable<boost::system::error_code> send_held();
    asio::awaitable<boost::system::error_code> send_output();
    // After a socket write of `sending_` that took `sent` bytes: what is left goes back
    // in front of the sealed output. The buffer is given back once writes turn small.
    void done_sending(std::size_t sent);
    // One socket read into the input buffer, which must be empty.
    asio::awaitable<boost::system::error_code> fill_input();
    // An end of the transport: stream_truncated unless the peer's close_notify came first.
    boost::system::error_code map_eof(boost::system::error_code ec) const;
    // Up to tls_write_batch bytes of the buffers in order into records, the tail a short
    // record of its own; the plaintext taken (0 with `ec` set on an OpenSSL error).
    // With the gate held.
    std::size_t seal_buffers(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);
    // Plaintext into full records through `staged_`; false on an OpenSSL error (in `ec`).
    bool seal(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec);
    bool seal_direct(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec);

    asio::ip::tcp::socket socket_;

    // Under the lock: the SSL object and what its BIO reads and writes.
    mutable std::mutex mutex_;
    SSL* ssl_ = nullptr;
    std::vector<std::uint8_t> output_;       // sealed, not yet handed to the socket
    std::unique_ptr<std::uint8_t[]> input_;  // made at the first read
    std::size_t input_size_ = 0;             // its size
    std::size_t input_at_ = 0;
    std::size_t input_end_ = 0;

    // Behind the gate: the socket write under way and the records being sealed.
    common::AsyncMutex send_gate_;
    std::vector<std::uint8_t> sending_;       // in the socket write under way
    std::unique_ptr<std::uint8_t[]> staged_;  // the partial record of a write
    std::size_t staged_size_ = 0;

    boost::system::error_code deferred_;  // the reader's: an error behind bytes it already returned
};

}  // namespace kestovarn::transport::detail
