#include "remote/tcp_stream.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/workers.hpp"
#include "remote/egress.hpp"
#include "remote/messages.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::remote {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace p = protocol;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = common::logger("kestovarn::remote");
    return logger;
}

std::string outermost_message(std::exception_ptr error) { return common::error_chain(error).front(); }

// Destination to link: one read (at most 128 KiB, into a reused slab) becomes one Data
// frame. Ends at the destination's end or a read error; never throws, so the other
// relay is cancelled whichever way this one ends.
asio::awaitable<void> remote_tcp_to_frames_task(tcp::socket& dest, FrameSender frames, std::uint32_t id) {
    p::ByteSlab slab(tcp_slab_block);
    for (;;) {
        auto room = slab.prepare(tcp_read_size);
        auto [ec, n] = co_await dest.async_read_some(asio::buffer(room.data(), std::min(room.size(), tcp_read_size)),
                                                     tuple_awaitable);
        if (ec || n == 0) co_return;
        slab.commit(n);
        // A writer that has stopped discards; keep reading until the destination ends.
        p::PeerFrame data = p::Data{id, slab.split(n)};
        if (!co_await frames.send(std::move(data))) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }
}

// Link to destination: writes each chunk in full. An empty chunk is the peer's end of
// its sending side: shut down ours toward the destination and keep waiting (the stream
// ends with the destination). The channel's end shuts down and finishes.
asio::awaitable<void> remote_frames_to_tcp_task(tcp::socket& dest, Receiver<p::SharedBytes> chunks) {
    bool write_open = true;
    // While this waits on an empty queue, the link's reader writes a chunk to the
    // destination itself when the socket takes it at once; the rest, an end marker or a
    // failure is queued and met here.
    const common::HandOver<p::SharedBytes> hand_over = [&dest, &write_open](p::SharedBytes& chunk) {
        if (chunk.empty() || !write_open) return false;
        const ssize_t n = ::send(dest.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return false;
        if (static_cast<std::size_t>(n) == chunk.size()) return true;
        chunk = p::SharedBytes::copy_of(chunk.span().subspan(static_cast<std::size_t>(n)));
        return false;
    };
    for (;;) {
        auto chunk = co_await chunks.receive(&hand_over);
        if (!chunk || chunk->empty()) {
            if (write_open) {
                boost::system::error_code ec;
                dest.shutdown(tcp::socket::shutdown_send, ec);
                write_open = false;
                if (ec && ec != asio::error::not_connected) co_return;
            }
            if (!chunk) co_return;
            continue;
        }
        if (!write_open) continue;  // bytes after the peer's end have nowhere to go
        auto [ec, n] = co_await asio::async_write(dest, asio::buffer(chunk->data(), chunk->size()), tuple_awaitable);
        if (ec) co_return;
    }
}

// Both directions until one ends, then the stream's Close, after every Data frame it sent.
asio::awaitable<void> relay_remote_tcp_stream(tcp::socket dest, std::uint32_t id, FrameSender frames,
                                              Receiver<p::SharedBytes> chunks,
                                              std::shared_ptr<RemoteStreamTable> streams) {
    co_await (remote_tcp_to_frames_task(dest, frames, id) || remote_frames_to_tcp_task(dest, std::move(chunks)));
    streams->remove(id);
    p::PeerFrame closed = p::Close{id, std::string(msg::tcp_closed)};
    co_await frames.send(std::move(closed));
}

}  // namespace

asio::awaitable<void> open_remote_tcp_stream(std::uint32_t id, std::string host, std::uint16_t port,
                                             std::optional<std::string> egress_proxy, FrameSender frames,
                                             std::shared_ptr<RemoteStreamTable> streams) {
    std::optional<tcp::socket> dest;
    std::exception_ptr failure;
    try {
        dest.emplace(co_await connect_egress(host, port, std::move(egress_proxy)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        streams->end_open(id);
        log()->warn("{} id={} host={} port={} error={}", msg::egress_connect_failed, id, host, port,
                    common::error_line(failure));
        p::PeerFrame refused = p::OpenResult{id, false, outermost_message(failure)};
        co_await frames.send(std::move(refused));
        co_return;
    }

    auto [chunk_tx, chunk_rx] = make_channel<p::SharedBytes>(stream_chunk_capacity);
    // In place before the OpenResult, so every Data frame sent after it finds the stream.
    // Refused once the link has ended or the local side gave the open up: the
    // destination is closed here and nothing is answered.
    if (!streams->insert(id, std::move(chunk_tx))) co_return;
    p::PeerFrame opened = p::OpenResult{id, true, {}};
    co_await frames.send(std::move(opened));

    // The open ran on the link's worker, so its answer woke no other thread. The relay
    // runs on the next worker in turn: the destination's reads and their copy into frames
    // leave the link's worker to framing and sending, and the streams of one link spread
    // over the processors. Chunks and frames cross between the two workers through the
    // queues' hand-overs, which wake neither side while it waits. With one worker this is
    // the link's own.
    auto relay_side = common::spread_strand(co_await asio::this_coro::executor);
    std::optional<tcp::socket> moved;
    try {
        moved.emplace(transport::move_socket_to(*dest, relay_side));
    } catch (const std::exception& e) {
        log()->warn("{} id={} error={}", msg::stream_move_failed, id, common::error_line(e));
    }
    if (!moved) {
        streams->remove(id);
        p::PeerFrame closed = p::Close{id, std::string(msg::tcp_closed)};
        co_await frames.send(std::move(closed));
        co_return;
    }
    asio::co_spawn(relay_side,
                   relay_remote_tcp_stream(std::move(*moved), id, std::move(frames), std::move(chunk_rx),
                                           std::move(streams)),
                   asio::detached);
}

}  // namespace kestovarn::remote
