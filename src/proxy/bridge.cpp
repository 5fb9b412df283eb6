#include "proxy/bridge.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/logger_once.hpp"
#include "transport/frame_io.hpp"

namespace kestovarn::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::PeerFrame;

const auto& log() { return common::logger_once<"kestovarn::bridge">(); }

template <class Map>
auto take_entry(std::mutex& m, Map& map, std::uint32_t id) {
    std::lock_guard lock(m);
    typename Map::mapped_type value;
    if (auto it = map.find(id); it != map.end()) {
        value = std::move(it->second);
        map.erase(it);
    }
    return value;
}

template <class Map>
auto lookup(std::mutex& m, Map& map, std::uint32_t id) {
    std::lock_guard lock(m);
    auto it = map.find(id);
    return it == map.end() ? typename Map::mapped_type{} : it->second;
}

asio::awaitable<void> deliver_data(RemoteBridge& bridge, protocol::Data& frame) {
    auto queue = lookup(bridge.streams_mutex, bridge.streams, frame.id);
    if (!queue) co_return;
    protocol::SharedBytes chunk = std::move(frame.data);
    switch (co_await queue->push(std::move(chunk), tcp_delivery_timeout)) {
        case SendResult::Sent:
            co_return;
        case SendResult::ReceiverGone:
            bridge.remove_stream(frame.id);
            co_return;
        case SendResult::Full:  // cannot occur: only a send that never waits answers Full
        case SendResult::TimedOut:
            break;
    }
    add(bridge.stats->kvn_tcp_stream_backpressure_timeouts);
    log()->warn("local TCP stream receiver backpressure timed out id={} timeout_secs={}", frame.id,
                tcp_delivery_timeout.count());
    bridge.remove_stream(frame.id);
    PeerFrame close = protocol::Close{
        frame.id, fmt::format("local receiver backpressure timed out after {}s", tcp_delivery_timeout.count())};
    co_await bridge.frame_tx.push(std::move(close));
}

asio::awaitable<void> deliver_datagram(RemoteBridge& bridge, protocol::UdpDatagram& frame) {
    auto queue = lookup(bridge.udp_mutex, bridge.udp_associations, frame.id);
    if (!queue) co_return;
    const std::uint32_t id = frame.id;
    UdpInbound inbound{std::move(frame.host), frame.port, std::move(frame.data)};
    switch (co_await queue->push(std::move(inbound), udp_delivery_timeout)) {
        case SendResult::Sent:
            co_return;
        case SendResult::ReceiverGone:
            bridge.remove_udp(id);
            co_return;
        case SendResult::Full:  // cannot occur: only a send that never waits answers Full
        case SendResult::TimedOut:
            break;
    }
    add(bridge.stats->kvn_udp_assoc_backpressure_timeouts);
    log()->warn("local UDP association receiver backpressure timed out id={} timeout_secs={}", id,
                udp_delivery_timeout.count());
    bridge.remove_udp(id);
    PeerFrame close = protocol::Close{
        id, fmt::format("local UDP receiver backpressure timed out after {}s", udp_delivery_timeout.count())};
    co_await bridge.frame_tx.push(std::move(close));
}

asio::awaitable<void> dispatch(RemoteBridge& bridge, PeerFrame& frame) {
    if (auto* data = std::get_if<protocol::Data>(&frame)) {
        add(bridge.stats->kvn_frame_read_data_frames);
        add<std::uint64_t>(bridge.stats->kvn_frame_read_data_bytes, data->data.size());
        co_await deliver_data(bridge, *data);
    } else if (auto* result = std::get_if<protocol::OpenResult>(&frame)) {
        bridge.consecutive_open_timeouts.store(0);
        bridge.complete_pending(result->id, OpenOutcome{result->ok, std::move(result->message)});
    } else if (auto* close = std::get_if<protocol::Close>(&frame)) {
        log()->debug("remote closed stream id={} reason={}", close->id, close->reason);
        bridge.remove_stream(close->id);
        bridge.remove_udp(close->id);
        bridge.complete_pending(close->id, OpenOutcome{false, close->reason});
    } else if (auto* dgram = std::get_if<protocol::UdpDatagram>(&frame)) {
        co_await deliver_datagram(bridge, *dgram);
    } else if (auto* line = std::get_if<protocol::Log>(&frame)) {
        static const auto remote_log = common::logger("remote");
        remote_log->info("{}", line->text);
    } else {
        log()->warn("controller received unexpected OpenTcp frame");
    }
}

bool aborted(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    if (system && system->code() == asio::error::operation_aborted) return true;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return aborted(cause);
    } catch (...) {
    }
    return false;
}

// Whether `failure` only says that this task was stopped (the bridge's stop on shutdown,
// the other half's end): the read or write it was in then fails, wrapped in its context,
// without the link having failed. Only a link that failed is worth a warning. (A plain
// function: a cancelled coroutine's next co_await of another coroutine would throw.)
bool stopped_here(const asio::cancellation_state& state, std::exception_ptr failure) {
    if (state.cancelled() != asio::cancellation_type::none) return true;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return aborted(e);
    } catch (...) {
    }
    return false;
}

// Each of the link's two loops completes with why it stopped.
asio::awaitable<std::string> bridge_reader(transport::PeerStream& stream, RemoteBridge& bridge) {
    transport::FrameReader reader;
    std::exception_ptr failure;
    try {
        while (auto frame = co_await reader.read(stream)) {
            add(bridge.stats->kvn_frame_read_frames);
            co_await dispatch(bridge, *frame);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return std::string(msg_bridge_far_end_closed);
    if (stopped_here(co_await asio::this_coro::cancellation_state, failure))
        log()->debug("bridge reader stopped error={}", common::error_line(failure));
    else
        log()->warn("bridge reader stopped error={}", common::error_line(failure));
    co_return common::error_line(failure);
}

asio::awaitable<std::string> bridge_writer(transport::PeerStream& stream, RemoteBridge& bridge) {
    static_assert(write_batch_limit == protocol::frame_batch_limit);
    transport::FrameWriteScratch scratch;
    BridgeFrameStats& st = *bridge.stats;
    const auto take_queued = [&bridge] { return bridge.frame_tx.try_pop(); };
    // While this waits on an empty queue, a sender writes its frame to the link itself
    // where the link allows it (plain TCP, TLS, QUIC): a small request's frames then wake no other
    // thread.
    transport::FrameHandOver direct(stream);
    const common::HandOver<PeerFrame> hand_over = [&](PeerFrame& frame) {
        if (!direct(frame)) return false;
        add(st.kvn_frame_write_batches);
        add(st.kvn_frame_write_flushes);
        add(st.kvn_frame_write_frames);
        add(st.kvn_frame_write_vectored_writes);
        if (const auto* data = std::get_if<protocol::Data>(&frame)) {
            add(st.kvn_frame_write_data_frames);
            add<std::uint64_t>(st.kvn_frame_write_data_bytes, data->data.size());
        }
        return true;
    };
    for (;;) {
        std::optional<PeerFrame> first = co_await bridge.frame_tx.pop(direct.available() ? &hand_over : nullptr);
        if (!first) co_return std::string(msg_bridge_closed);
        direct.start_batch(scratch);
        std::exception_ptr failure;
        try {
            // Up to write_batch_limit frames as one gathered write, Data payloads in place.
            const auto batch = co_await transport::write_frame_batch(std::move(*first), take_queued, stream, scratch);
            add(st.kvn_frame_write_batches);
            add(st.kvn_frame_write_flushes, batch.flushes);
            add(st.kvn_frame_write_frames, batch.frames);
            add(st.kvn_frame_write_data_frames, batch.data_frames);
            add(st.kvn_frame_write_data_bytes, batch.data_bytes);
            add(st.kvn_frame_write_vectored_writes, batch.vectored_writes);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            add(st.kvn_frame_write_failures);
            bridge.frame_tx.close_receiver();
            if (stopped_here(co_await asio::this_coro::cancellation_state, failure))
                log()->debug("bridge writer stopped error={}", common::error_line(failure));
            else
                log()->warn("bridge writer stopped error={}", common::error_line(failure));
            co_return common::error_line(failure);
        }
    }
}

void clean_up(RemoteBridge& bridge) {
    bridge.frame_tx.close_receiver();
    decltype(bridge.pending_opens) pending;
    {
        std::lock_guard lock(bridge.pending_mutex);
        pending.swap(bridge.pending_opens);
    }
    for (auto& [id, slot] : pending) slot->try_push(OpenOutcome{false, std::string(msg_bridge_closed)});
    decltype(bridge.streams) streams;
    {
        std::lock_guard lock(bridge.streams_mutex);
        streams.swap(bridge.streams);
    }
    for (auto& [id, q] : streams) q->close_senders();
    decltype(bridge.udp_associations) udp;
    {
        std::lock_guard lock(bridge.udp_mutex);
        udp.swap(bridge.udp_associations);
    }
    for (auto& [id, q] : udp) q->close_senders();
}

// Owns the link: the reader and the writer run until either stops, then the cleanup.
asio::awaitable<void> serve_bridge(transport::PeerStream stream, std::shared_ptr<RemoteBridge> bridge) {
    auto ended = co_await (bridge_reader(stream, *bridge) || bridge_writer(stream, *bridge) || bridge->stop_latch.pop());
    if (ended.index() == 0) bridge->end_cause = std::get<0>(std::move(ended));
    if (ended.index() == 1) bridge->end_cause = std::get<1>(std::move(ended));
    clean_up(*bridge);
    // A stop (shutdown) or the far side's own orderly end closes the orderly way (TCP
    // FIN; on TLS close_notify, bounded); a failed writer closes at once.
    if (ended.index() != 1) {
        try {
            co_await stream.shutdown_write();
        } catch (const std::exception&) {
            // The link is over either way.
        }
    }
    stream.close();
}

}  // namespace

RemoteBridge::RemoteBridge()
    : frame_tx(frame_channel_capacity), stats(std::make_shared<BridgeFrameStats>()), stop_latch(1) {}

void RemoteBridge::insert_stream(std::uint32_t id, std::shared_ptr<StreamQueue> queue) {
    std::shared_ptr<StreamQueue> older;
    {
        std::lock_guard lock(streams_mutex);
        older = std::exchange(streams[id], std::move(queue));
    }
    if (older) older->close_senders();
}

void RemoteBridge::remove_stream(std::uint32_t id) {
    if (auto q = take_entry(streams_mutex, streams, id)) q->close_senders();
}

void RemoteBridge::insert_udp(std::uint32_t id, std::shared_ptr<UdpQueue> queue) {
    std::shared_ptr<UdpQueue> older;
    {
        std::lock_guard lock(udp_mutex);
        older = std::exchange(udp_associations[id], std::move(queue));
    }
    if (older) older->close_senders();
}

void RemoteBridge::remove_udp(std::uint32_t id) {
    if (auto q = take_entry(udp_mutex, udp_associations, id)) q->close_senders();
}

void RemoteBridge::insert_pending(std::uint32_t id, std::shared_ptr<OpenSlot> slot) {
    std::shared_ptr<OpenSlot> older;
    {
        std::lock_guard lock(pending_mutex);
        older = std::exchange(pending_opens[id], std::move(slot));
    }
    if (older) older->close_senders();
}

void RemoteBridge::complete_pending(std::uint32_t id, OpenOutcome outcome) {
    if (auto slot = take_entry(pending_mutex, pending_opens, id)) slot->try_push(std::move(outcome));
}

void RemoteBridge::remove_pending(std::uint32_t id) {
    if (auto slot = take_entry(pending_mutex, pending_opens, id)) slot->close_senders();
}

StartedBridge start_remote_bridge(transport::PeerStream stream) {
    auto link_ex = stream.get_executor();
    StartedBridge started{std::make_shared<RemoteBridge>(), std::make_shared<BridgeEnded>()};
    started.bridge->executor = link_ex;
    started.bridge->exchanges_at_home = !stream.try_write_now({}).has_value();
    asio::co_spawn(link_ex, serve_bridge(std::move(stream), started.bridge),
                   [ended = started.ended](std::exception_ptr) { ended->set(); });
    return started;
}

asio::awaitable<void> send_bridge_data(RemoteBridge& bridge, std::uint32_t id, protocol::SharedBytes chunk) {
    PeerFrame data = protocol::Data{id, std::move(chunk)};
    if (co_await bridge.frame_tx.push(std::move(data)) != SendResult::Sent)
        throw common::Error(std::string(msg_send_data_failed));
}

}  // namespace kestovarn::proxy
