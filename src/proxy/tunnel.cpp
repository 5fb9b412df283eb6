// Connect over the framed bridge and the two relay directions of a stream.
#include "proxy/tunnel.hpp"

#include <sys/socket.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/gauge.hpp"
#include "common/io_error.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "proxy/bridge.hpp"
#include "proxy/controller_state.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::Error;

const auto& log() { return common::logger_once<"kestovarn::socks::relay">(); }

constexpr std::size_t client_slab_size = 2 * client_read_size;  // bytes
// Queued bytes a transfer's relay offers the client socket in one gathered write.
constexpr std::size_t client_write_gather = 2 * client_read_size;  // bytes

struct RelayCounters {
    std::uint64_t client_to_remote = 0;
    std::uint64_t remote_to_client = 0;
};

struct RelayContext {
    ControllerState& state;
    SlotLoad* load;  // null when the slot index is beyond the list
    RelayCounters counters;
};

void count_c2r(RelayContext& ctx, std::uint64_t n) {
    add(ctx.state.bytes_client_to_remote, n);
    if (ctx.load) add(ctx.load->bytes_client_to_remote, n);
    ctx.counters.client_to_remote += n;
}

void count_r2c(RelayContext& ctx, std::uint64_t n) {
    add(ctx.state.bytes_remote_to_client, n);
    if (ctx.load) add(ctx.load->bytes_remote_to_client, n);
    ctx.counters.remote_to_client += n;
}

// What the two relay directions keep across a move of the stream to another worker: each
// direction changes it only between its waits, so a direction cancelled for the move
// leaves in it exactly what it has not passed on.
struct RelayLegs {
    // Client to remote: a Data frame read from the client that the link's queue has not
    // taken yet, and whether the client's end (an empty Data frame) has been read.
    std::optional<protocol::PeerFrame> to_remote;
    bool client_ended = false;
    // Remote to client: chunks taken from the stream's queue and not yet written whole,
    // the first of them `offset` bytes in.
    std::vector<protocol::SharedBytes> batch;
    std::size_t offset = 0;
    std::size_t handed = 0;  // bytes the link's reader wrote to the client itself
};

// Bytes after which a stream that may move is due to: counted both ways.
bool move_due(const RelayContext& ctx, std::optional<std::size_t> move_at) {
    return move_at && ctx.counters.client_to_remote + ctx.counters.remote_to_client >= *move_at;
}

// Reads the client in up to 128 KiB and sends each read as one Data frame, the payload
// split off the slab without copying. At the client's end of its sending side the peer
// gets an empty Data frame, which ends the destination's receiving side only. True when
// it stopped because a move is due; false at the client's end.
asio::awaitable<bool> relay_client_to_remote(tcp::socket& client, RelayLegs& legs, RemoteBridge& bridge,
                                             std::uint32_t id, RelayContext& ctx, std::optional<std::size_t> move_at) {
    std::optional<protocol::ByteSlab> slab;
    for (;;) {
        if (legs.to_remote) {
            if (co_await bridge.frame_tx.push(std::move(*legs.to_remote)) != SendResult::Sent)
                throw Error(std::string(msg_send_data_failed));
            legs.to_remote.reset();
            if (legs.client_ended) co_return false;
            if (move_due(ctx, move_at)) co_return true;
        }
        if (legs.client_ended) co_return false;
        // An idle client holds no read buffer: the slab is made when its first bytes arrive.
        if (!slab) {
            auto [wait_ec] = co_await client.async_wait(tcp::socket::wait_read, common::use_tuple);
            if (wait_ec) common::throw_io_error(wait_ec);
            slab.emplace(client_slab_size);
        }
        auto room = slab->prepare(client_read_size);
        auto [ec, n] = co_await client.async_read_some(asio::buffer(room.data(), room.size()),
                                                       common::use_tuple);
        if (ec == asio::error::eof) {
            legs.to_remote = protocol::Data{id, protocol::SharedBytes{}};
            legs.client_ended = true;
            continue;
        }
        if (ec) common::throw_io_error(ec);
        slab->commit(n);
        count_c2r(ctx, n);
        legs.to_remote = protocol::Data{id, slab->split(n)};
    }
}

asio::awaitable<void> write_to_client(tcp::socket& client, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return;
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// Writes the legs' batch and every chunk queued behind it, offering the socket up to
// client_write_gather bytes per write: a relay that fell behind the link's reader catches
// up with one wake and few socket calls. Each chunk is dropped as soon as the socket has
// taken it, so the reader's blocks are free again early. Returns with the batch written,
// or early once a move is due (the rest stays in the batch). `gather` is the caller's,
// reused from wake to wake.
asio::awaitable<void> write_queued(tcp::socket& client, StreamQueue& inbound, RelayContext& ctx, RelayLegs& legs,
                                   std::vector<asio::const_buffer>& gather, std::optional<std::size_t> move_at) {
    auto& batch = legs.batch;
    std::size_t queued = 0;  // bytes in batch not written yet
    for (const auto& chunk : batch) queued += chunk.size();
    queued -= legs.offset;
    for (;;) {
        while (queued < client_write_gather) {
            auto next = inbound.try_pop();
            if (!next) break;
            count_r2c(ctx, next->size());
            queued += next->size();
            batch.push_back(std::move(*next));
        }
        if (queued == 0) break;
        gather.clear();
        std::size_t offered = 0;
        for (std::size_t i = 0; i < batch.size() && offered < client_write_gather; ++i) {
            const auto bytes = batch[i].span().subspan(i == 0 ? legs.offset : 0);
            if (bytes.empty()) continue;
            gather.push_back(asio::buffer(bytes.data(), bytes.size()));
            offered += bytes.size();
        }
        std::size_t n = co_await client.async_write_some(gather, asio::use_awaitable);
        queued -= n;
        std::size_t done = 0;  // chunks written whole
        while (done < batch.size() && n >= batch[done].size() - legs.offset) {
            n -= batch[done].size() - legs.offset;
            legs.offset = 0;
            ++done;
        }
        legs.offset += n;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
        if (move_due(ctx, move_at)) co_return;
    }
    batch.clear();
    legs.offset = 0;
}

void shutdown_send(tcp::socket& client) {
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) common::throw_io_error(ec);
}

// True when it stopped because a move is due; false once the stream has ended.
asio::awaitable<bool> relay_remote_to_client(tcp::socket& client, StreamQueue& inbound, RelayContext& ctx,
                                             bool http_forward, RelayLegs& legs, std::optional<std::size_t> move_at) {
    std::optional<HttpResponseForwarder> forwarder;
    HttpResponseForwarder::Output out;
    if (http_forward) forwarder.emplace();
    // While this waits on an empty queue, the bridge's reader writes a chunk to the
    // client itself when the socket takes it at once: a reply then wakes no other
    // thread. What the socket does not take (or a failure) is queued and met here. Once
    // the stream is a transfer its chunks are queued, so its client writes run here, on
    // the relay's worker, and the reader goes on with the link's other streams.
    const common::HandOver<protocol::SharedBytes> hand_over = [&](protocol::SharedBytes& chunk) {
        if (chunk.empty()) return true;
        if (legs.handed >= common::transfer_bytes) return false;
        const ssize_t n = ::send(client.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return false;
        const auto sent = static_cast<std::size_t>(n);
        legs.handed += sent;
        count_r2c(ctx, sent);
        if (sent == chunk.size()) return true;
        chunk = protocol::SharedBytes::copy_of(chunk.span().subspan(sent));
        return false;
    };
    std::vector<asio::const_buffer> gather;
    for (;;) {
        if (legs.batch.empty()) {
            auto chunk = co_await inbound.pop(forwarder ? nullptr : &hand_over);
            if (!chunk) break;
            count_r2c(ctx, chunk->size());
            if (forwarder) {
                forwarder->feed(chunk->span(), out);
                co_await write_to_client(client,
                                         {reinterpret_cast<const std::uint8_t*>(out.owned.data()), out.owned.size()});
                co_await write_to_client(client, out.tail);
                if (forwarder->complete()) break;
                continue;
            }
            legs.batch.push_back(std::move(*chunk));
        }
        co_await write_queued(client, inbound, ctx, legs, gather, move_at);
        if (move_due(ctx, move_at)) co_return true;
    }
    shutdown_send(client);
    co_return false;
}

// How one relay direction stopped: an error, or a move that is due.
struct LegEnd {
    std::optional<std::string> error;
    bool move = false;
};

// The client-to-remote direction ends the relay only by an error or a move: after a
// clean end of the client's data it waits until the remote direction finishes.
asio::awaitable<LegEnd> client_direction(tcp::socket& client, RelayLegs& legs, RemoteBridge& bridge, std::uint32_t id,
                                         RelayContext& ctx, std::optional<std::size_t> move_at) {
    try {
        if (co_await relay_client_to_remote(client, legs, bridge, id, ctx, move_at)) co_return LegEnd{{}, true};
    } catch (const std::exception& e) {
        co_return LegEnd{common::error_line(e)};
    }
    asio::steady_timer parked(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await parked.async_wait(common::use_tuple);
    co_return LegEnd{};
}

asio::awaitable<LegEnd> remote_direction(tcp::socket& client, StreamQueue& inbound, RelayContext& ctx,
                                         bool http_forward, RelayLegs& legs, std::optional<std::size_t> move_at) {
    try {
        co_return LegEnd{{}, co_await relay_remote_to_client(client, inbound, ctx, http_forward, legs, move_at)};
    } catch (const std::exception& e) {
        co_return LegEnd{common::error_line(e)};
    }
}

// Which direction ended the relay, and how.
struct RelayEnd {
    bool client_side = false;
    std::optional<std::string> error;
};

// Both directions until one ends. Holding a home slot, the stream runs here (its link's
// worker, where a small exchange wakes no other thread) until it has moved
// common::transfer_bytes; it is then a transfer, gives the slot up and moves once, with
// its client socket, to the next worker in turn, leaving the link's worker to framing
// and sending.
asio::awaitable<RelayEnd> relay_legs(tcp::socket client, BridgeStream& stream, RelayContext& ctx, RelayLegs& legs,
                                     bool http_forward, common::HomeSlot& home) {
    bool may_move = static_cast<bool>(home);
    for (;;) {
        const auto move_at = may_move ? std::optional(common::transfer_bytes) : std::nullopt;
        auto ended = co_await (client_direction(client, legs, *stream.bridge, stream.id, ctx, move_at) ||
                               remote_direction(client, *stream.inbound, ctx, http_forward, legs, move_at));
        RelayEnd end{ended.index() == 0, {}};
        LegEnd leg = end.client_side ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
        if (!leg.move) {
            end.error = std::move(leg.error);
            co_return end;
        }
        may_move = false;
        home.reset();
        const auto here = co_await asio::this_coro::executor;
        const auto there = common::spread_strand(here);
        if (common::same_worker(here, there)) continue;  // one worker, or this one's turn: run on here
        std::optional<tcp::socket> moved;
        try {
            moved.emplace(transport::move_socket_to(client, there));
        } catch (const std::exception& e) {
            co_return RelayEnd{true, common::error_line(e)};  // the client is closed: the stream ends
        }
        co_return co_await asio::co_spawn(there, relay_legs(std::move(*moved), stream, ctx, legs, http_forward, home),
                                          asio::use_awaitable);
    }
}

asio::awaitable<void> relay_bridge_stream(tcp::socket client, std::vector<std::uint8_t> initial_bytes,
                                          BridgeStream stream, ControllerState& state, std::uint64_t slot,
                                          bool http_forward, common::HomeSlot home) {
    const auto started = Clock::now();
    RelayContext ctx{state, slot_load(state, slot), {}};
    RelayLegs legs;
    if (!initial_bytes.empty()) {
        count_c2r(ctx, initial_bytes.size());
        legs.to_remote = protocol::Data{stream.id, protocol::SharedBytes::copy_of(initial_bytes)};
    }
    const auto ended = co_await relay_legs(std::move(client), stream, ctx, legs, http_forward, home);
    std::string reason;
    if (ended.client_side) {
        log()->debug("client-to-remote TCP task ended error={}", ended.error.value_or(""));
        reason = fmt::format("client-to-remote error: {}", ended.error.value_or(""));
    } else if (ended.error) {
        log()->debug("remote-to-client TCP task ended error={}", *ended.error);
        reason = fmt::format("remote-to-client error: {}", *ended.error);
    } else {
        reason = "remote-to-client completed";
    }
    add(state.kvn_tcp_relay_samples);
    store(state.last_kvn_tcp_relay_duration_ms, saturating_ms(Clock::now() - started));
    store(state.last_kvn_tcp_client_to_remote_bytes, ctx.counters.client_to_remote);
    store(state.last_kvn_tcp_remote_to_client_bytes, ctx.counters.remote_to_client);
    {
        std::lock_guard lock(state.texts_mutex);
        state.last_kvn_tcp_relay_close_reason = std::move(reason);
    }
    co_await close_bridge_stream(*stream.bridge, stream.id, std::string(msg_close_reason));
}

}  // namespace

std::vector<std::uint8_t> success_answer(ReplyStyle style) {
    switch (style) {
        case ReplyStyle::Socks5:
            return encode_socks5_reply(socks_reply_succeeded);
        case ReplyStyle::HttpConnect:
            return {http_connect_established.begin(), http_connect_established.end()};
        case ReplyStyle::None:
            break;
    }
    return {};
}

asio::awaitable<void> write_success_reply(tcp::socket& client, ReplyStyle style) {
    const auto answer = success_answer(style);
    if (!answer.empty()) co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
}

BridgeStream::~BridgeStream() {
    if (inbound) inbound->close_receiver();
}

asio::awaitable<void> write_socks5_reply(tcp::socket& client, std::uint8_t code, const SocksBound& bound) {
    const auto reply = encode_socks5_reply(code, bound);
    co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
}

asio::awaitable<void> write_http_proxy_response(tcp::socket& client, std::uint16_t status, std::string_view reason) {
    const auto response = http_proxy_response(status, reason);
    co_await asio::async_write(client, asio::buffer(response), asio::use_awaitable);
}

asio::awaitable<void> fail_with_reply(tcp::socket& client, ReplyStyle style, std::exception_ptr failure) {
    std::exception_ptr reply_error;
    try {
        if (style == ReplyStyle::Socks5) co_await write_socks5_reply(client, socks_reply_host_unreachable);
        else co_await write_http_proxy_response(client, 502, "Bad Gateway");
    } catch (...) {
        reply_error = std::current_exception();
    }
    std::rethrow_exception(reply_error ? reply_error : failure);
}

asio::awaitable<PendingOpen> send_open(std::shared_ptr<RemoteBridge> bridge, std::string host, std::uint16_t port,
                                       std::optional<std::string> egress_proxy) {
    const std::uint32_t id = bridge->allocate_stream_id();
    auto result = std::make_shared<OpenSlot>(1);
    auto inbound = std::make_shared<StreamQueue>(stream_queue_capacity);
    bridge->insert_pending(id, result);
    bridge->insert_stream(id, inbound);
    protocol::PeerFrame open = protocol::OpenTcp{id, std::move(host), port, std::move(egress_proxy)};
    const auto queued = co_await bridge->frame_tx.push(std::move(open));
    if (queued != SendResult::Sent) {
        bridge->remove_pending(id);
        bridge->remove_stream(id);
        throw Error("remote bridge is not available");
    }
    co_return PendingOpen{std::move(bridge), id, std::move(result), std::move(inbound)};
}

asio::awaitable<BridgeStream> await_open(PendingOpen pending, EarlyAnswer* early) {
    auto& [bridge, id, result, inbound] = pending;
    asio::steady_timer timer(co_await asio::this_coro::executor, open_result_timeout);
    // The outcome is always queued for this task; on success the reader answers the
    // client first.
    const common::HandOver<OpenOutcome> answer_at_once = [early](OpenOutcome& outcome) {
        if (outcome.ok && early->sent == 0 && !early->bytes.empty()) {
            const ssize_t n = ::send(early->client->native_handle(), early->bytes.data(), early->bytes.size(),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) early->sent = static_cast<std::size_t>(n);
        }
        return false;
    };
    auto answer = co_await (result->pop(early ? &answer_at_once : nullptr) ||
                            timer.async_wait(common::use_tuple));
    std::optional<OpenOutcome> outcome;
    bool timed_out = answer.index() == 1;
    if (!timed_out) outcome = std::move(std::get<0>(answer));
    // Answered as the timer fired: the open did succeed, its outcome is queued.
    if (timed_out && early && early->sent > 0) {
        outcome = result->try_pop();
        timed_out = !outcome;
    }
    std::string failure;
    if (timed_out) {
        bridge->remove_pending(id);
        bridge->remove_stream(id);
        if (bridge->consecutive_open_timeouts.fetch_add(1) + 1 == max_consecutive_open_timeouts) {
            log()->warn("remote bridge left {} opens in a row unanswered; reconnecting", max_consecutive_open_timeouts);
            bridge->stop();
        }
        throw Error(fmt::format("remote TCP open timed out after {}s", open_result_timeout.count()));
    }
    if (outcome && outcome->ok) co_return BridgeStream{bridge, id, std::move(inbound)};
    failure = outcome ? std::move(outcome->message) : "remote bridge closed before CONNECT completed";
    bridge->remove_stream(id);
    bridge->remove_pending(id);
    throw Error(failure);
}

asio::awaitable<BridgeStream> open_bridge_stream(std::shared_ptr<RemoteBridge> bridge, std::string host,
                                                 std::uint16_t port, std::optional<std::string> egress_proxy,
                                                 EarlyAnswer* early) {
    co_return co_await await_open(co_await send_open(std::move(bridge), std::move(host), port, std::move(egress_proxy)),
                                  early);
}

asio::awaitable<void> close_bridge_stream(RemoteBridge& bridge, std::uint32_t id, std::string reason) {
    protocol::PeerFrame close = protocol::Close{id, std::move(reason)};
    co_await bridge.frame_tx.push(std::move(close));
    bridge.remove_stream(id);
}

namespace {

// A CONNECT that failed before its relay: recorded, logged once a bridge was chosen, the
// client answered; ends by throwing the failure (or the answer's own error).
asio::awaitable<void> fail_connect(TunnelRequest& req, ControllerState& state, bool selected,
                                   Clock::time_point started, std::exception_ptr failure) {
    store(state.last_tcp_open_latency_ms, saturating_ms(Clock::now() - started));
    const auto chain = common::error_chain(failure);
    record_tcp_open_failure(state, chain.empty() ? std::string() : chain.front());
    if (selected)
        log()->warn("proxy CONNECT failed through bridge peer={} host={} port={} error={}",
                    common::endpoint_text(req.peer), req.host, req.port, common::error_line(failure));
    common::decrement_gauge(state.active_tcp);
    co_await fail_with_reply(req.client, req.reply_style, std::move(failure));
}

// A stream counted in its slot's opens in flight until its open is answered, however it ends.
struct EndOpening {
    void operator()(SlotLoad* load) const { common::decrement_gauge(load->opening); }
};
using OpeningCount = std::unique_ptr<SlotLoad, EndOpening>;

OpeningCount count_opening(SlotLoad* load) {
    if (load) add(load->opening);
    return OpeningCount(load);
}

// The rest of a CONNECT: its open unless it is on its way, the outcome, the client's
// answer, the relay (which may move the stream once it is a transfer).
asio::awaitable<void> finish_connect(TunnelRequest req, SelectedBridge chosen, std::optional<PendingOpen> pending,
                                     OpeningCount opening, Clock::time_point started, common::HomeSlot home) {
    auto state = req.state;
    std::exception_ptr failure;
    BridgeStream stream;
    const auto answer = success_answer(req.reply_style);
    EarlyAnswer early{&req.client, answer};
    try {
        if (!pending) pending = co_await send_open(chosen.bridge, req.host, req.port, state->egress_proxy);
        stream = co_await await_open(std::move(*pending), &early);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        opening.reset();
        co_await fail_connect(req, *state, true, started, failure);
    }

    store(state->last_tcp_open_latency_ms, saturating_ms(Clock::now() - started));
    add(state->tcp_open_successes);
    {
        std::lock_guard lock(state->texts_mutex);
        state->last_tcp_open_error.reset();
    }
    SlotLoad* load = slot_load(*state, chosen.slot);
    if (load) add(load->active_streams);
    opening.reset();

    std::exception_ptr answer_error;
    try {
        if (early.sent < answer.size())
            co_await asio::async_write(req.client, asio::buffer(answer.data() + early.sent, answer.size() - early.sent),
                                       asio::use_awaitable);
    } catch (...) {
        answer_error = std::current_exception();
    }
    if (answer_error) {
        co_await close_bridge_stream(*stream.bridge, stream.id, std::string(msg_close_reason));
        if (load) common::decrement_gauge(load->active_streams);
        common::decrement_gauge(state->active_tcp);
        std::rethrow_exception(answer_error);
    }

    co_await relay_bridge_stream(std::move(req.client), std::move(req.initial_bytes), std::move(stream), *state,
                                 chosen.slot, req.http_forward, std::move(home));
    if (load) common::decrement_gauge(load->active_streams);
    common::decrement_gauge(state->active_tcp);
}

}  // namespace

asio::awaitable<void> connect_via_bridge(TunnelRequest req) {
    auto state = req.state;
    add(state->active_tcp);
    add(state->total_tcp);
    add(state->tcp_open_attempts);
    const auto started = Clock::now();

    std::exception_ptr failure;
    bool selected = false;
    SelectedBridge chosen;
    OpeningCount opening;
    std::optional<PendingOpen> pending;
    common::HomeSlot home;
    try {
        chosen = co_await select_bridge_for_stream(state);
        selected = true;
        opening = count_opening(slot_load(*state, chosen.slot));
        if (chosen.bridge->exchanges_at_home && !req.http_forward) home = common::HomeSlot::take(chosen.bridge, chosen.bridge->home_exchanges, max_home_exchanges);
        if (!home) pending = co_await send_open(chosen.bridge, req.host, req.port, state->egress_proxy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await fail_connect(req, *state, selected, started, failure);

    if (home) {
        // Over a link whose every frame wakes its writer, the open, its outcome, the answer
        // and the relay run on the link's worker: queuing a frame and taking the reply wake
        // no other thread. The relay moves on once the stream is a transfer; while another
        // exchange is there already, a new one spreads as below.
        const auto link = chosen.bridge->executor;
        if (common::same_worker(req.client.get_executor(), link)) {
            co_await finish_connect(std::move(req), std::move(chosen), std::nullopt, std::move(opening), started, std::move(home));
            co_return;
        }
        auto strand = common::sibling_strand(link);
        req.client = transport::move_socket_to(req.client, strand);
        co_await asio::co_spawn(
            strand, finish_connect(std::move(req), std::move(chosen), std::nullopt, std::move(opening), started, std::move(home)),
            asio::use_awaitable);
        co_return;
    }
    // The open's outcome, the answer and the relay run on the next worker in turn, so
    // streams spread over the processors. Moved while the far side opens, the client is
    // ready there when the outcome arrives: the outcome wakes one thread, not this one
    // and then that one.
    auto relay_side = common::spread_strand(co_await asio::this_coro::executor);
    req.client = transport::move_socket_to(req.client, relay_side);
    co_await asio::co_spawn(
        relay_side, finish_connect(std::move(req), std::move(chosen), std::move(pending), std::move(opening), started, common::HomeSlot{}),
        asio::use_awaitable);
}

}  // namespace kestovarn::proxy
