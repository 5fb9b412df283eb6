#include "remote/tcp_stream.hpp"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "remote/egress.hpp"
#include "remote/messages.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::remote {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace p = protocol;

const auto& log() { return common::logger_once<"kestovarn::remote">(); }

std::string outermost_message(std::exception_ptr error) { return common::error_chain(error).front(); }

// What the link-to-destination direction keeps across a move to another worker.
struct TowardDestination {
    Receiver<p::SharedBytes> chunks;
    p::SharedBytes pending;  // a chunk whose write a move interrupted
    std::size_t pending_at = 0;
    bool write_open = true;
};

// Destination to link: one read (at most 128 KiB, into a reused slab) becomes one Data
// frame. Ends at the destination's end or a read error (false), or, given `move_after`,
// once that many bytes were read (true). Never throws, so the other relay is cancelled
// whichever way this one ends.
asio::awaitable<bool> remote_tcp_to_frames_task(tcp::socket& dest, FrameSender frames, std::uint32_t id,
                                                std::optional<std::size_t> move_after) {
    p::ByteSlab slab(tcp_slab_block);
    std::size_t read = 0;
    for (;;) {
        auto room = slab.prepare(tcp_read_size);
        auto [ec, n] = co_await dest.async_read_some(asio::buffer(room.data(), std::min(room.size(), tcp_read_size)),
                                                     common::use_tuple);
        if (ec || n == 0) co_return false;
        slab.commit(n);
        // A writer that has stopped discards; keep reading until the destination ends.
        p::PeerFrame data = p::Data{id, slab.split(n)};
        if (!co_await frames.send(std::move(data))) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return false;
        }
        read += n;
        if (move_after && read >= *move_after) co_return true;
    }
}

// Link to destination: writes each chunk in full. An empty chunk is the peer's end of
// its sending side: shut down ours toward the destination and keep waiting (the stream
// ends with the destination). The channel's end shuts down and finishes. Chunks are
// written a piece at a time, so that a cancellation for a move leaves in `to` exactly
// what has not reached the destination.
asio::awaitable<void> remote_frames_to_tcp_task(tcp::socket& dest, TowardDestination& to) {
    // While this waits on an empty queue, the link's reader writes a chunk to the
    // destination itself when the socket takes it at once; the rest, an end marker or a
    // failure is queued and met here.
    const common::HandOver<p::SharedBytes> hand_over = [&dest, &to](p::SharedBytes& chunk) {
        if (chunk.empty() || !to.write_open) return false;
        const ssize_t n = ::send(dest.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return false;
        if (static_cast<std::size_t>(n) == chunk.size()) return true;
        chunk = p::SharedBytes::copy_of(chunk.span().subspan(static_cast<std::size_t>(n)));
        return false;
    };
    for (;;) {
        if (to.pending.empty()) {
            auto chunk = co_await to.chunks.receive(&hand_over);
            if (!chunk || chunk->empty()) {
                if (to.write_open) {
                    boost::system::error_code ec;
                    dest.shutdown(tcp::socket::shutdown_send, ec);
                    to.write_open = false;
                    if (ec && ec != asio::error::not_connected) co_return;
                }
                if (!chunk) co_return;
                continue;
            }
            if (!to.write_open) continue;  // bytes after the peer's end have nowhere to go
            to.pending = std::move(*chunk);
        }
        while (to.pending_at < to.pending.size()) {
            auto [ec, n] = co_await dest.async_write_some(
                asio::buffer(to.pending.data() + to.pending_at, to.pending.size() - to.pending_at), common::use_tuple);
            to.pending_at += n;
            if (ec) co_return;
        }
        to.pending = {};
        to.pending_at = 0;
    }
}

// Both directions until one ends, then the stream's Close, after every Data frame it sent.
// A stream starts on its link's worker, where a small exchange wakes no other thread.
// Once the destination has sent common::transfer_bytes the stream is a transfer: it moves
// to the next worker in turn (once), so that its reads and their copy into frames leave
// the link's worker to framing and sending, and the streams of one link spread over the
// processors. Chunks and frames then cross between the two workers through the queues'
// hand-overs, which wake neither side while it waits.
asio::awaitable<void> relay_remote_tcp_stream(tcp::socket dest, std::uint32_t id, FrameSender frames,
                                              TowardDestination to, std::shared_ptr<RemoteStreamTable> streams,
                                              bool may_move) {
    for (;;) {
        const auto move_after = may_move ? std::optional(common::transfer_bytes) : std::nullopt;
        auto ended =
            co_await (remote_tcp_to_frames_task(dest, frames, id, move_after) || remote_frames_to_tcp_task(dest, to));
        if (ended.index() != 0 || !std::get<0>(ended)) break;
        may_move = false;
        const auto here = co_await asio::this_coro::executor;
        const auto there = common::spread_strand(here);
        if (common::same_worker(here, there)) continue;  // one worker, or this one's turn: run on here
        std::optional<tcp::socket> moved;
        try {
            moved.emplace(transport::move_socket_to(dest, there));
        } catch (const std::exception& e) {
            log()->warn("{} id={} error={}", msg::stream_move_failed, id, common::error_line(e));
            break;  // the destination is closed: the stream ends
        }
        asio::co_spawn(there,
                       relay_remote_tcp_stream(std::move(*moved), id, std::move(frames), std::move(to),
                                               std::move(streams), false),
                       asio::detached);
        co_return;
    }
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

    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    TowardDestination to{.chunks = std::move(chunk_rx), .pending = {}};
    co_await relay_remote_tcp_stream(std::move(*dest), id, std::move(frames), std::move(to), std::move(streams), true);
}

}  // namespace kestovarn::remote
