// A TLS session over a TCP socket: OpenSSL driven through a BIO of our own instead of
// asio::ssl::stream, whose fixed 17 KiB buffers cost a socket call and a resumption per
// record. Here one socket write carries every record a write made (up to
// tls_write_batch bytes of plaintext, cut into full 16 KiB records) and one socket read
// takes up to tls_read_size bytes, which a read then drains record by record straight
// into the caller's buffer.
// The results are the error codes asio::ssl::stream gives (its ssl category, eof,
// stream_truncated), so callers map them and their texts read the same.
// Not thread-safe: every operation starts from the socket's executor (a strand). One
// read and one write may be in flight at once; records a read makes (alerts, key
// updates) and a write's records never interleave on the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "common/async.hpp"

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
    // close_notify, then waits for the peer's (as SSL_shutdown twice).
    asio::awaitable<boost::system::error_code> shutdown();

private:
    enum class Want { Nothing, Output, OutputAndRetry, InputAndRetry };
    struct Bio;

    // One OpenSSL call with asio's classification of its result; `op` returns the call's int result.
    template <class Op>
    Want perform(Op op, boost::system::error_code& ec);
    // Repeats `op` (handshake, shutdown), feeding input and sending output as it asks.
    template <class Op>
    asio::awaitable<boost::system::error_code> drive(Op op);
    // Sends every sealed byte; records sealed meanwhile go in the same turn.
    asio::awaitable<boost::system::error_code> send_output();
    // One socket read into the input buffer, which must be empty.
    asio::awaitable<boost::system::error_code> fill_input();
    // An end of the transport: stream_truncated unless the peer's close_notify came first.
    boost::system::error_code map_eof(boost::system::error_code ec) const;
    // Plaintext into full records through `staged_`; false on an OpenSSL error (in `ec`).
    bool seal(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec);
    bool seal_direct(const std::uint8_t* data, std::size_t size, boost::system::error_code& ec);

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;

    std::vector<std::uint8_t> output_;   // sealed, not yet handed to the socket
    std::vector<std::uint8_t> sending_;  // in the socket write under way
    common::AsyncMutex send_gate_;       // one socket write at a time

    std::unique_ptr<std::uint8_t[]> input_;  // made at the first read
    std::size_t input_size_ = 0;             // its size
    std::size_t input_at_ = 0;
    std::size_t input_end_ = 0;
    boost::system::error_code deferred_;  // a read's error behind bytes it already returned

    std::unique_ptr<std::uint8_t[]> staged_;  // the partial record of a write
    std::size_t staged_size_ = 0;
};

}  // namespace kestovarn::transport::detail
