#include "remote/serve_loop.hpp"

#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/gauge.hpp"
#include "common/logger_once.hpp"
#include "common/workers.hpp"
#include "remote/egress.hpp"
#include "remote/link.hpp"
#include "remote/messages.hpp"
#include "remote/tcp_stream.hpp"
#include "remote/udp_association.hpp"
#include "transport/frame_io.hpp"

namespace kestovarn::remote {

namespace {

namespace p = protocol;
using transport::PeerStream;

const auto& log() { return common::logger_once<"kestovarn::remote">(); }

const auto& peer_log() { return common::logger_once<"remote">(); }

std::string close_reason(std::string_view format, std::chrono::seconds limit) {
    return fmt::format(fmt::runtime(format), limit.count());
}

// Drains the frame channel in batches of up to 32 frames, one flush each. Ends when
// every sender is gone, when a write fails (the channel then refuses every send), or
// when the loop cancels it at a clean end.
asio::awaitable<void> remote_frame_writer_task(std::shared_ptr<PeerStream> stream, Receiver<p::PeerFrame> frames) {
    transport::FrameWriteScratch scratch;
    // While this waits, a stream's task writes its frame to the idle link itself where
    // the link allows it (plain TCP, TLS, QUIC), sparing a pass through this task per frame.
    transport::FrameHandOver direct(*stream);
    const common::HandOver<p::PeerFrame> hand_over = [&direct](p::PeerFrame& frame) { return direct(frame); };
    try {
        while (auto first = co_await frames.receive(direct.available() ? &hand_over : nullptr)) {
            direct.start_batch(scratch);
            co_await transport::write_frame_batch(
                std::move(*first), [&] { return frames.try_receive(); }, *stream, scratch);
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
        log()->warn("{} error={}", msg::writer_stopped, common::error_line(e));
    } catch (const std::exception& e) {
        log()->warn("{} error={}", msg::writer_stopped, common::error_line(e));
    }
    // A link that cannot be written is over: closing it ends the reader too, and with
    // it every stream of the link.
    stream->close();
}

struct Link {
    FrameSender frames;
    std::shared_ptr<RemoteStreamTable> streams = std::make_shared<RemoteStreamTable>();
    // Only the loop touches the associations, so their table needs no lock.
    std::unordered_map<std::uint32_t, Sender<OutboundDatagram>> associations;
    std::optional<std::string> default_egress_proxy;
    LogFrameWatch on_log;
};

asio::awaitable<void> deliver_data(Link& link, p::Data data) {
    auto sender = link.streams->find(data.id);
    if (!sender) co_return;  // never opened, still connecting, or gone: dropped silently
    switch (co_await sender->send_within(std::move(data.data), tcp_delivery_timeout)) {
        case SendResult::Sent:
        case SendResult::Full:
            co_return;
        case SendResult::ReceiverGone:
            link.streams->remove(data.id);
            co_return;
        case SendResult::TimedOut:
            log()->warn("{} id={} timeout_secs={}", msg::stream_backpressure_log, data.id, tcp_delivery_timeout.count());
            link.streams->remove(data.id);
            p::PeerFrame close = p::Close{data.id, close_reason(msg::stream_backpressure_close, tcp_delivery_timeout)};
            co_await link.frames.send(std::move(close));
            co_return;
    }
}

asio::awaitable<void> deliver_datagram(Link& link, p::UdpDatagram frame, const asio::any_io_executor& ex) {
    auto it = link.associations.find(frame.id);
    if (it == link.associations.end()) {
        auto [tx, rx] = make_channel<OutboundDatagram>(udp_datagram_capacity);
        spawn_remote_udp_association(ex, frame.id, link.frames, std::move(rx));
        it = link.associations.emplace(frame.id, std::move(tx)).first;
    }
    auto sender = it->second;
    OutboundDatagram datagram{std::move(frame.host), frame.port, std::move(frame.data)};
    switch (co_await sender.send_within(std::move(datagram), udp_delivery_timeout)) {
        case SendResult::Sent:
        case SendResult::Full:
            co_return;
        case SendResult::ReceiverGone:
            // The association ended by itself; the next datagram starts a new one.
            link.associations.erase(frame.id);
            co_return;
        case SendResult::TimedOut:
            log()->warn("{} id={} timeout_secs={}", msg::udp_backpressure_log, frame.id, udp_delivery_timeout.count());
            link.associations.erase(frame.id);
            p::PeerFrame close = p::Close{frame.id, close_reason(msg::udp_backpressure_close, udp_delivery_timeout)};
            co_await link.frames.send(std::move(close));
            co_return;
    }
}

// One frame at a time: the next is read only once this one is handled, delivery wait
// included.
asio::awaitable<void> frame_loop(std::shared_ptr<PeerStream> stream, Link link) {
    auto ex = stream->get_executor();
    transport::FrameReader reader;
    while (auto frame = co_await reader.read(*stream)) {
        if (auto* open = std::get_if<p::OpenTcp>(&*frame)) {
            auto proxy = open->egress_proxy ? std::move(open->egress_proxy) : link.default_egress_proxy;
            link.streams->begin_open(open->id);
            asio::co_spawn(common::sibling_strand(ex),
                           open_remote_tcp_stream(open->id, std::move(open->host), open->port, std::move(proxy),
                                                  link.frames, link.streams),
                           asio::detached);
        } else if (auto* data = std::get_if<p::Data>(&*frame)) {
            co_await deliver_data(link, std::move(*data));
        } else if (auto* close = std::get_if<p::Close>(&*frame)) {
            link.streams->remove(close->id);
            link.associations.erase(close->id);
        } else if (auto* datagram = std::get_if<p::UdpDatagram>(&*frame)) {
            co_await deliver_datagram(link, std::move(*datagram), ex);
        } else if (auto* line = std::get_if<p::Log>(&*frame)) {
            peer_log()->info("{}", line->text);
            if (link.on_log) link.on_log(line->text);
        }
        // OpenResult is for the side that opens streams; ignored here.
    }
}

}  // namespace

asio::awaitable<void> serve_remote_frames(PeerStream peer_stream, std::optional<std::string> default_egress_proxy,
                                          LogFrameWatch on_log) {
    auto stream = std::make_shared<PeerStream>(std::move(peer_stream));
    auto ex = stream->get_executor();
    auto [frames_tx, frames_rx] = make_channel<p::PeerFrame>(frame_channel_capacity);

    // The writer is cancelled only at a clean end; after a failure it drains what the
    // streams still send until they are gone. Its completion handler keeps the signal.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, remote_frame_writer_task(stream, std::move(frames_rx)),
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));

    auto streams = std::make_shared<RemoteStreamTable>();
    Link link{std::move(frames_tx), streams, {}, std::move(default_egress_proxy), std::move(on_log)};
    // Reads and writes of the stream start from its own executor. However the reader
    // ends, the link's streams end with it (their associations go with `link`).
    std::exception_ptr failure;
    try {
        co_await asio::co_spawn(ex, frame_loop(stream, std::move(link)), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    streams->close_all();
    if (failure) std::rethrow_exception(failure);
    asio::post(ex, [stop] { stop->emit(asio::cancellation_type::terminal); });
    // The peer ended the link between frames: end ours the orderly way too (TCP FIN;
    // on TLS close_notify, bounded), the reader being done.
    try {
        co_await stream->shutdown_write();
    } catch (const std::exception&) {
        // The link is over either way.
    }
}

asio::awaitable<void> serve_node_transport_frames(asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<TransportCounters> counters,
                                                  PeerStream stream) {
    counters->total_transports.fetch_add(1, std::memory_order_relaxed);
    counters->active_transports.fetch_add(1, std::memory_order_relaxed);
    std::exception_ptr failure;
    try {
        co_await serve_remote_frames(std::move(stream), std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    common::decrement_gauge(counters->active_transports);
    if (failure) {
        throw common::Error(fmt::format(fmt::runtime(msg::node_transport_failed), common::endpoint_text(peer),
                                        common::error_line(failure)));
    }
}

}  // namespace kestovarn::remote
