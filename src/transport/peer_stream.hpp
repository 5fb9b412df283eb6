// PeerStream: the owned, type-erased, bidirectional async byte stream that every peer
// transport yields (plain TCP, TLS, a QUIC stream, an SSH channel, the helper's stdio),
// and PeerLink: such a stream after a successful KVN1 handshake.
//
// Implementing: derive from PeerStreamImpl, implement the awaitables with your
// transport's own async operations, and wrap with `PeerStream(std::make_unique<Yours>())`
// (a TCP socket: make_tcp_peer_stream in transport/tcp.hpp).
// Contract: errors are thrown as boost::system::system_error (transport/io_error.hpp
// IoError gives them readable text); the peer's end of stream
// is reported by read_some as boost::asio::error::eof (map "truncated"/"closed" forms
// of your transport to it); operations honour Asio per-operation cancellation (the
// awaitable `||` operator cancels the losing side); one read and one write may be in
// flight at the same time, both started from coroutines on get_executor() (a strand
// where the transport is not thread-safe).
// Using: keep the PeerStream in the coroutine that owns the link and pass references to
// one reader and one writer coroutine spawned on stream.get_executor(), e.g.
// `co_await (read_loop(stream) && write_loop(stream))`. Dropping it closes the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "protocol/transport_protocol.hpp"

namespace kestovarn::transport {

namespace asio = boost::asio;

// What try_write_now did: the bytes taken, and whether some of them are still to be
// sent by a flush() (taken as sealed records, which the socket took only in part).
struct WrittenNow {
    std::size_t bytes = 0;
    bool flush_needed = false;
};

class PeerStreamImpl {
public:
    virtual ~PeerStreamImpl() = default;

    virtual asio::any_io_executor get_executor() = 0;
    // Reads at least one byte (throws asio::error::eof at the end of the stream).
    virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
    // Writes at least one byte from the buffers in order. A transport without native
    // vectored writes writes from the first non-empty buffer only.
    virtual asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) = 0;
    virtual bool native_vectored_writes() const = 0;
    // Pushes buffered bytes out (TLS records, QUIC packets); a no-op where writes are direct.
    virtual asio::awaitable<void> flush() { co_return; }
    // Writes what the transport takes at once, without waiting, from any thread, while no
    // write_some is in flight (0 bytes when it would wait or failed; the next write_some
    // meets the failure), or nullopt where the transport cannot (its state belongs to one
    // strand: SSH). TLS takes the bytes whole or not at all: it seals them, and what the
    // socket did not take waits for the next flush(). QUIC takes what the stream's buffer
    // and the peer's credit allow and sends the packets at once. No buffers: only asks
    // whether it can.
    virtual std::optional<WrittenNow> try_write_now(std::span<const asio::const_buffer>) { return std::nullopt; }
    // Ends our write direction (TCP FIN, TLS close_notify, QUIC FIN, SSH EOF); reads go on.
    virtual asio::awaitable<void> shutdown_write() = 0;
    // Closes now; pending operations complete with operation_aborted. Never throws.
    virtual void close() noexcept = 0;
};

class PeerStream {
public:
    PeerStream() = default;
    explicit PeerStream(std::unique_ptr<PeerStreamImpl> impl) : impl_(std::move(impl)) {}
    PeerStream(PeerStream&&) noexcept = default;
    PeerStream& operator=(PeerStream&& other) noexcept {
        if (this != &other) {
            reset();
            impl_ = std::move(other.impl_);
        }
        return *this;
    }
    ~PeerStream() { reset(); }

    explicit operator bool() const { return impl_ != nullptr; }

    asio::any_io_executor get_executor() { return impl_->get_executor(); }
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) {
        return impl_->read_some(buffer);
    }
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) {
        return impl_->write_some(buffers);
    }
    asio::awaitable<std::size_t> write_some(asio::const_buffer buffer) {
        return write_one(buffer);
    }
    bool native_vectored_writes() const { return impl_->native_vectored_writes(); }
    std::optional<WrittenNow> try_write_now(std::span<const asio::const_buffer> buffers) {
        return impl_->try_write_now(buffers);
    }
    asio::awaitable<void> flush() { return impl_->flush(); }
    asio::awaitable<void> shutdown_write() { return impl_->shutdown_write(); }
    void close() noexcept {
        if (impl_) impl_->close();
    }

    // The implementation, for transports that need their own type back.
    PeerStreamImpl* impl() const { return impl_.get(); }

private:
    asio::awaitable<std::size_t> write_one(asio::const_buffer buffer) {
        const asio::const_buffer one[1] = {buffer};
        co_return co_await impl_->write_some(std::span<const asio::const_buffer>(one));
    }
    void reset() noexcept {
        if (impl_) {
            impl_->close();
            impl_.reset();
        }
    }

    std::unique_ptr<PeerStreamImpl> impl_;
};

// Reads exactly buffer.size() bytes; throws asio::error::eof when the stream ends first.
asio::awaitable<void> read_exact(PeerStream& stream, asio::mutable_buffer buffer);
// Writes every byte of `buffer` with as many write_some calls as needed; a call that
// accepts 0 bytes throws IoError "failed to write whole buffer".
asio::awaitable<void> write_all(PeerStream& stream, asio::const_buffer buffer);

// A stream after a successful handshake: frames (or native traffic) start with its next byte.
struct PeerLink {
    PeerStream stream;
    protocol::TransportProtocol protocol = protocol::TransportProtocol::Tcp;
    std::optional<std::uint64_t> channel_open_ms;  // ms, SSH direct-tcpip only
    std::optional<std::uint64_t> handshake_ms;     // ms, SSH direct-tcpip only
};

}  // namespace kestovarn::transport
