/*
 * Repeats partial reads or writes until the whole buffer is done; an empty buffer returns without
 * touching the stream.
 */
#include "transport/peer_stream.hpp"

#include <boost/asio/error.hpp>

#include "transport/io_error.hpp"

namespace kestovarn::transport {

asio::awaitable<void> read_exact(PeerStream& stream, asio::mutable_buffer buffer) {
    auto* at = static_cast<std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        const std::size_t n = co_await stream.read_some(asio::buffer(at, left));
        // A read of 0 bytes makes no progress and would loop forever, so it counts as the end.
        if (n == 0) throw_io_error(asio::error::eof);
        at += n;
        left -= n;
    }
}

asio::awaitable<void> write_all(PeerStream& stream, asio::const_buffer buffer) {
    auto* at = static_cast<const std::uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        const std::size_t n = co_await stream.write_some(asio::buffer(at, left));
        // No progress ends the loop here too; bytes accepted by earlier calls stay written.
        if (n == 0) throw IoError(asio::error::broken_pipe, "failed to write whole buffer");
        at += n;
        left -= n;
    }
}

}  // namespace kestovarn::transport
