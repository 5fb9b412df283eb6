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

// Reads the client in up to 128 KiB and sends each read as one Data frame, the payload
// split off the slab without copying. At the client's end of its sending side the peer
// gets an empty Data frame, which ends the destination's receiving side only.
asio::awaitable<void> relay_client_to_remote(tcp::socket& client, std::vector<std::uint8_t> initial_bytes,
                                             RemoteBridge& bridge, std::uint32_t id, RelayContext& ctx) {
    if (!initial_bytes.empty()) {
        count_c2r(ctx, initial_bytes.size());
        co_await send_bridge_data(bridge, id, protocol::SharedBytes::copy_of(initial_bytes));
    }
    // An idle client holds no read buffer: the slab is made when its first bytes arrive.
    auto [wait_ec] = co_await client.async_wait(tcp::socket::wait_read, common::use_tuple);
    if (wait_ec) common::throw_io_error(wait_ec);
    protocol::ByteSlab slab(client_slab_size);
    for (;;) {
        auto room = slab.prepare(client_read_size);
        auto [ec, n] = co_await client.async_read_some(asio::buffer(room.data(), room.size()),
                                                       common::use_tuple);
        if (ec == asio::error::eof) break;
        if (ec) common::throw_io_error(ec);
        slab.commit(n);
        count_c2r(ctx, n);
        co_await send_bridge_data(bridge, id, slab.split(n));
    }
    co_await send_bridge_data(bridge, id, protocol::SharedBytes{});
}

asio::awaitable<void> write_to_client(tcp::socket& client, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return;
    co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

// Writes `first` and every chunk queued behind it, offering the socket up to
// client_write_gather bytes per write: a relay that fell behind the link's reader catches
// up with one wake and few socket calls. Each chunk is dropped as soon as the socket has
// taken it, so the reader's blocks are free again early. `batch` and `gather` are the
// caller's, reused from wake to wake.
asio::awaitable<void> write_queued(tcp::socket& client, protocol::SharedBytes& first, StreamQueue& inbound,
                                   RelayContext& ctx, std::vector<protocol::SharedBytes>& batch,
                                   std::vector<asio::const_buffer>& gather) {
    batch.push_back(std::move(first));
    std::size_t offset = 0;                     // bytes of batch.front() already written
    std::size_t queued = batch.front().size();  // bytes in batch not written yet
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
            const auto bytes = batch[i].span().subspan(i == 0 ? offset : 0);
            if (bytes.empty()) continue;
            gather.push_back(asio::buffer(bytes.data(), bytes.size()));
            offered += bytes.size();
        }
        std::size_t n = co_await client.async_write_some(gather, asio::use_awaitable);
        queued -= n;
        std::size_t done = 0;  // chunks written whole
        while (done < batch.size() && n >= batch[done].size() - offset) {
            n -= batch[done].size() - offset;
            offset = 0;
            ++done;
        }
        offset += n;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
    }
    batch.clear();
}

void shutdown_send(tcp::socket& client) {
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) common::throw_io_error(ec);
}

asio::awaitable<void> relay_remote_to_client(tcp::socket& client, StreamQueue& inbound, RelayContext& ctx,
                                             bool http_forward) {
    std::optional<HttpResponseForwarder> forwarder;
    HttpResponseForwarder::Output out;
    if (http_forward) forwarder.emplace();
    // While this waits on an empty queue, the bridge's reader writes a chunk to the
    // client itself when the socket takes it at once: a reply then wakes no other
    // thread. What the socket does not take (or a failure) is queued and met here. Once
    // the stream is a transfer its chunks are queued, so its client writes run here, on
    // the relay's worker, and the reader goes on with the link's other streams.
    std::size_t handed = 0;
    const common::HandOver<protocol::SharedBytes> hand_over = [&](protocol::SharedBytes& chunk) {
        if (chunk.empty()) return true;
        if (handed >= common::transfer_bytes) return false;
        const ssize_t n = ::send(client.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return false;
        const auto sent = static_cast<std::size_t>(n);
        handed += sent;
        count_r2c(ctx, sent);
        if (sent == chunk.size()) return true;
        chunk = protocol::SharedBytes::copy_of(chunk.span().subspan(sent));
        return false;
    };
    std::vector<protocol::SharedBytes> batch;
    std::vector<asio::const_buffer> gather;
    for (;;) {
        auto chunk = co_await inbound.pop(forwarder ? nullptr : &hand_over);
        if (!chunk) break;
        count_r2c(ctx, chunk->size());
        if (!forwarder) {
            co_await write_queued(client, *chunk, inbound, ctx, batch, gather);
            continue;
        }
        forwarder->feed(chunk->span(), out);
        co_await write_to_client(client, {reinterpret_cast<const std::uint8_t*>(out.owned.data()), out.owned.size()});
        co_await write_to_client(client, out.tail);
        if (forwarder->complete()) break;
    }
    shutdown_send(client);
}

// The client-to-remote direction ends the relay only by an error: after a clean end of
// the client's data it waits until the remote direction finishes.
asio::awaitable<std::optional<std::string>> client_direction(tcp::socket& client, std::vector<std::uint8_t> initial,
                                                             RemoteBridge& bridge, std::uint32_t id,
                                                             RelayContext& ctx) {
    try {
        co_await relay_client_to_remote(client, std::move(initial), bridge, id, ctx);
    } catch (const std::exception& e) {
        co_return common::error_line(e);
    }
    asio::steady_timer parked(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await parked.async_wait(common::use_tuple);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> remote_direction(tcp::socket& client, StreamQueue& inbound,
                                                             RelayContext& ctx, bool http_forward) {
    try {
        co_await relay_remote_to_client(client, inbound, ctx, http_forward);
    } catch (const std::exception& e) {
        co_return common::error_line(e);
    }
    co_return std::nullopt;
}

asio::awaitable<void> relay_bridge_stream(tcp::socket client, std::vector<std::uint8_t> initial_bytes,
                                          BridgeStream stream, ControllerState& state, std::uint64_t slot,
                                          bool http_forward) {
    const auto started = Clock::now();
    RelayContext ctx{state, slot_load(state, slot), {}};
    auto ended = co_await (client_direction(client, std::move(initial_bytes), *stream.bridge, stream.id, ctx) ||
                           remote_direction(client, *stream.inbound, ctx, http_forward));
    std::string reason;
    if (ended.index() == 0) {
        const auto& error = std::get<0>(ended);
        log()->debug("client-to-remote TCP task ended error={}", error.value_or(""));
        reason = fmt::format("client-to-remote error: {}", error.value_or(""));
    } else if (const auto& error = std::get<1>(ended)) {
        log()->debug("remote-to-client TCP task ended error={}", *error);
        reason = fmt::format("remote-to-client error: {}", *error);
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

// The rest of a CONNECT whose open is on its way: its outcome, the client's answer, the relay.
asio::awaitable<void> finish_connect(TunnelRequest req, SelectedBridge chosen, PendingOpen pending,
                                     OpeningCount opening, Clock::time_point started) {
    auto state = req.state;
    std::exception_ptr failure;
    BridgeStream stream;
    const auto answer = success_answer(req.reply_style);
    EarlyAnswer early{&req.client, answer};
    try {
        stream = co_await await_open(std::move(pending), &early);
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
                                 chosen.slot, req.http_forward);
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
    PendingOpen pending;
    try {
        chosen = co_await select_bridge_for_stream(state);
        selected = true;
        opening = count_opening(slot_load(*state, chosen.slot));
        pending = co_await send_open(chosen.bridge, req.host, req.port, state->egress_proxy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_await fail_connect(req, *state, selected, started, failure);

    // The open's outcome, the answer and the relay run on the next worker in turn, so
    // streams spread over the processors. Moved while the far side opens, the client is
    // ready there when the outcome arrives: the outcome wakes one thread, not this one
    // and then that one.
    auto relay_side = common::spread_strand(co_await asio::this_coro::executor);
    req.client = transport::move_socket_to(req.client, relay_side);
    co_await asio::co_spawn(relay_side, finish_connect(std::move(req), std::move(chosen), std::move(pending), std::move(opening), started),
                            asio::use_awaitable);
}

}  // namespace kestovarn::proxy
