#include "native/quic_flow.hpp"

#include "common/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/gauge.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "native/quic_messages.hpp"
#include "native/quic_relay.hpp"
#include "native/quic_status.hpp"
#include "proxy/socks5.hpp"
#include "proxy/tunnel.hpp"
#include "transport/quic/client.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const auto& log() { return common::logger_once<"kestovarn::quic_native">(); }
const auto& relay_log() { return common::logger_once<"kestovarn::socks::relay">(); }

std::int64_t steady_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string outer_message(const std::exception_ptr& e) {
    const auto chain = common::error_chain(e);
    return chain.empty() ? std::string("unknown error") : chain.front();
}

}  // namespace

FlowWatch::FlowWatch() : last_activity_ns(steady_ns()) {}

void FlowWatch::note_activity() { last_activity_ns.store(steady_ns(), std::memory_order_relaxed); }

asio::awaitable<bool> watch_first_byte(std::shared_ptr<FlowWatch> watch, std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto last = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(watch->last_activity_ns.load(std::memory_order_relaxed)));
        timer.expires_at(last + timeout);
        if (auto [ec] = co_await timer.async_wait(common::use_tuple); ec) co_return false;
        if (watch->first_byte_seen.load()) {
            timer.expires_at(std::chrono::steady_clock::time_point::max());
            if (auto [ec] = co_await timer.async_wait(common::use_tuple); ec) co_return false;
        }
        const auto latest = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(watch->last_activity_ns.load(std::memory_order_relaxed)));
        if (std::chrono::steady_clock::now() >= latest + timeout) co_return true;
    }
}

QuicNativeStream::QuicNativeStream(transport::quic::QuicBiStream stream, std::shared_ptr<QuicNativeRuntime> runtime,
                                   std::shared_ptr<QuicNativeWorker> worker)
    : stream_(std::move(stream)),
      opened_at_(std::chrono::steady_clock::now()),
      runtime_(std::move(runtime)),
      worker_(std::move(worker)),
      watch_(std::make_shared<FlowWatch>()) {}

QuicNativeStream::~QuicNativeStream() {
    if (mark_closed()) {
        stream_.reset();
        common::decrement_gauge(worker_->active_quic_flows);
        worker_->quic_flow_resets.fetch_add(1);
        runtime_->quic_flow_resets.fetch_add(1);
    }
    common::decrement_gauge(runtime_->active_quic_flows);
}

asio::awaitable<std::size_t> QuicNativeStream::read_some_or_end(asio::mutable_buffer buffer) {
    const auto n = co_await stream_.read_some_or_end(buffer);
    if (n > 0) {
        log()->trace("received QUIC-native stream bytes worker_id={} bytes={}", worker_->worker_id, n);
        worker_->bytes_remote_to_client.fetch_add(n);
        if (!watch_->first_byte_seen.exchange(true)) {
            const auto latency = elapsed_ms(opened_at_);
            runtime_->quic_flow_first_byte_samples.fetch_add(1);
            runtime_->last_quic_flow_first_byte_latency_ms.store(latency);
            raise_to(runtime_->max_quic_flow_first_byte_latency_ms, latency);
        }
    }
    co_return n;
}

asio::awaitable<std::size_t> QuicNativeStream::write_some(asio::const_buffer buffer) {
    const asio::const_buffer one[1] = {buffer};
    const auto n = co_await stream_.write_some(std::span<const asio::const_buffer>(one));
    log()->trace("sent QUIC-native stream bytes worker_id={} bytes={}", worker_->worker_id, n);
    worker_->bytes_client_to_remote.fetch_add(n);
    co_return n;
}

asio::awaitable<void> QuicNativeStream::shutdown_write() { co_await stream_.shutdown_write(); }

void QuicNativeStream::close(std::string reason) {
    if (!mark_closed()) return;
    stream_.finish();
    common::decrement_gauge(worker_->active_quic_flows);
    worker_->quic_flow_graceful_closes.fetch_add(1);
    runtime_->quic_flow_graceful_closes.fetch_add(1);
    runtime_->last_quic_flow_close_reason.set(std::move(reason));
}

void QuicNativeStream::reset(std::string reason) {
    if (!mark_closed()) return;
    stream_.reset();
    common::decrement_gauge(worker_->active_quic_flows);
    worker_->quic_flow_resets.fetch_add(1);
    runtime_->quic_flow_resets.fetch_add(1);
    runtime_->last_quic_flow_close_reason.set(std::move(reason));
}

std::shared_ptr<QuicNativeWorker> select_quic_native_worker(QuicNativeRuntime& rt) {
    const auto n = rt.workers.size();
    if (n == 1) return rt.workers.front();
    const auto start = rt.next_worker_index.fetch_add(1);
    std::shared_ptr<QuicNativeWorker> best;
    std::uint64_t best_score = 0;
    bool best_live = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& w = rt.workers[(start + i) % n];
        const auto score = worker_load_score(*w);
        const bool live = !w->connection.ended();
        if (!best || (live && !best_live) || (live == best_live && score < best_score)) {
            best = w;
            best_score = score;
            best_live = live;
        }
    }
    return best;
}

asio::awaitable<std::unique_ptr<QuicNativeStream>> open_quic_native_flow(std::shared_ptr<QuicNativeRuntime> runtime,
                                                                         std::shared_ptr<QuicNativeWorker> worker,
                                                                         std::string host, std::uint16_t port,
                                                                         QuicNativeTargetKind kind,
                                                                         std::optional<std::string> egress_proxy) {
    auto& rt = *runtime;
    if (!worker || rt.pool_ended.load() || worker->connection.ended()) {
        throw common::Error(std::string(qmsg::pool_empty));
    }
    const auto secs = std::max<std::uint64_t>(rt.args.connect_timeout_secs, 1);
    const auto t_open = std::chrono::steady_clock::now();
    std::optional<transport::quic::QuicBiStream> stream;
    std::exception_ptr failure;
    try {
        stream.emplace(co_await transport::quic::open_quic_bidi_stream(
            std::chrono::duration_cast<std::chrono::nanoseconds>(common::deadline_duration(secs)),
            worker->connection, std::string(qmsg::open_stream_label)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        worker->stream_open_failures.fetch_add(1);
        rt.quic_stream_open_failures.fetch_add(1);
        rt.last_error.set(outer_message(failure));
        log()->debug("{} worker_id={} error={}", qmsg::open_stream_failed, worker->worker_id, common::error_line(failure));
        std::rethrow_exception(failure);
    }
    const auto open_latency = elapsed_ms(t_open);
    worker->opened_quic_flows.fetch_add(1);
    worker->last_stream_open_latency_ms.store(open_latency);
    rt.quic_stream_open_samples.fetch_add(1);
    rt.last_quic_stream_open_latency_ms.store(open_latency);
    raise_to(rt.max_quic_stream_open_latency_ms, open_latency);
    log()->debug("opened QUIC-native bidi stream worker_id={} stream_open_latency_ms={}", worker->worker_id,
                 open_latency);
    worker->active_quic_flows.fetch_add(1);
    rt.active_quic_flows.fetch_add(1);

    const auto stream_id = rt.next_flow_id.fetch_add(1);
    QuicNativeFlowHeader header{rt.route_id, std::move(host), port, kind, std::move(egress_proxy), stream_id, 0};
    const auto t_header = std::chrono::steady_clock::now();
    bool timed_out = false;
    try {
        auto write = [&]() -> asio::awaitable<void> {
            const auto bytes = encode_flow_header(header);
            try {
                co_await write_all(*stream, asio::buffer(bytes));
            } catch (...) {
                transport::rethrow_io_with_context(std::string(qmsg::write_header_failed));
            }
        };
        auto outcome = co_await common::outcome_within(write(), std::chrono::seconds(quic_backpressure_timeout_secs));
        if (!outcome) {
            timed_out = true;
            throw common::Error(fmt::format(fmt::runtime(qmsg::header_write_timeout), quic_backpressure_timeout_secs));
        }
        if (auto& e = outcome->error) std::rethrow_exception(e);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (timed_out) {
            worker->quic_backpressure_timeouts.fetch_add(1);
            rt.quic_backpressure_timeouts.fetch_add(1);
        }
        common::decrement_gauge(worker->active_quic_flows);
        worker->quic_flow_resets.fetch_add(1);
        common::decrement_gauge(rt.active_quic_flows);
        rt.quic_header_write_failures.fetch_add(1);
        rt.last_error.set(outer_message(failure));
        log()->debug("{} worker_id={} stream_id={} error={}", qmsg::write_header_failed, worker->worker_id, stream_id,
                     common::error_line(failure));
        std::rethrow_exception(failure);
    }
    const auto header_latency = elapsed_ms(t_header);
    rt.quic_header_write_samples.fetch_add(1);
    rt.last_quic_header_write_latency_ms.store(header_latency);
    raise_to(rt.max_quic_header_write_latency_ms, header_latency);
    log()->debug("wrote QUIC-native flow header worker_id={} stream_id={} header_write_latency_ms={}",
                 worker->worker_id, stream_id, header_latency);
    rt.last_error.set(std::nullopt);
    co_return std::make_unique<QuicNativeStream>(std::move(*stream), runtime, worker);
}

namespace {

asio::awaitable<void> write_initial(QuicNativeStream& flow, const std::vector<std::uint8_t>& bytes) {
    co_await detail::quic_write_all(flow, bytes.data(), bytes.size());
}

// What the two directions of a proxy flow keep across its move onto the connection's
// strand: each changes it only between its waits, so a direction cancelled for the move
// leaves in it exactly what it has not passed on.
struct FlowLegs {
    std::unique_ptr<std::uint8_t[]> up;  // read from the client; [up_at, up_end) not on the stream yet
    std::size_t up_at = 0, up_end = 0;
    bool client_ended = false;             // the client's end, passed on as the stream's FIN
    std::unique_ptr<std::uint8_t[]> down;  // read from the stream; [down_at, down_end) not at the client yet
    std::size_t down_size = detail::quic_first_read_size, down_at = 0, down_end = 0;
    bool stream_ended = false;  // the stream's FIN, passed on as the client's half-close
    bool up_done = false, down_done = false;
    std::uint64_t c2r = 0, r2c = 0;

    bool move_due(std::optional<std::size_t> move_at) const { return move_at && c2r + r2c >= *move_at; }
};

enum class LegEnd { Finished, Move };

// A direction that has passed its end on: the relay's end once the other one has too,
// else a wait until the other direction ends the relay.
asio::awaitable<LegEnd> leg_done(bool& mine, bool other) {
    if (other) co_return LegEnd::Finished;
    mine = true;
    asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await parked.async_wait(common::use_tuple);
    co_return LegEnd::Finished;
}

asio::awaitable<LegEnd> flow_client_to_stream(tcp::socket& client, QuicNativeStream& flow, FlowWatch& watch,
                                              FlowLegs& legs, std::optional<std::size_t> move_at) {
    for (;;) {
        while (legs.up_at < legs.up_end) {
            const auto k =
                co_await flow.write_some(asio::buffer(legs.up.get() + legs.up_at, legs.up_end - legs.up_at));
            if (k == 0) throw transport::IoError(asio::error::broken_pipe, "failed to write whole buffer");
            legs.up_at += k;
            legs.c2r += k;
        }
        if (legs.client_ended) co_return co_await leg_done(legs.up_done, legs.down_done);
        if (legs.move_due(move_at)) co_return LegEnd::Move;
        // An idle client holds no buffer: it is made when its first bytes arrive.
        if (!legs.up) {
            auto [wait_ec] = co_await client.async_wait(tcp::socket::wait_read, common::use_tuple);
            if (wait_ec) throw transport::IoError(wait_ec);
            legs.up = detail::copy_buffer(quic_copy_buffer_size);
        }
        auto [ec, n] =
            co_await client.async_read_some(asio::buffer(legs.up.get(), quic_copy_buffer_size), common::use_tuple);
        if (ec == asio::error::eof) {
            co_await flow.shutdown_write();
            legs.client_ended = true;
            continue;
        }
        if (ec) throw transport::IoError(ec);
        watch.note_activity();
        legs.up_at = 0;
        legs.up_end = n;
    }
}

asio::awaitable<LegEnd> flow_stream_to_client(QuicNativeStream& flow, tcp::socket& client, FlowWatch& watch,
                                              FlowLegs& legs, std::optional<std::size_t> move_at) {
    for (;;) {
        while (legs.down_at < legs.down_end) {
            const auto k = co_await client.async_write_some(
                asio::buffer(legs.down.get() + legs.down_at, legs.down_end - legs.down_at), asio::use_awaitable);
            legs.down_at += k;
            legs.r2c += k;
        }
        if (legs.stream_ended) {
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_send, ignored);
            co_return co_await leg_done(legs.down_done, legs.up_done);
        }
        if (legs.move_due(move_at)) co_return LegEnd::Move;
        // The first read is small; the full buffer is made once bytes have come.
        if (!legs.down) {
            legs.down = detail::copy_buffer(legs.down_size);
        } else if (legs.down_size < quic_copy_buffer_size) {
            legs.down_size = quic_copy_buffer_size;
            legs.down = detail::copy_buffer(legs.down_size);
        }
        const std::size_t n = co_await flow.read_some_or_end(asio::buffer(legs.down.get(), legs.down_size));
        legs.down_at = 0;
        legs.down_end = n;
        if (n == 0) legs.stream_ended = true;
        else watch.first_byte_seen.store(true);
    }
}

using FlowOutcome = common::Outcome<std::tuple<std::uint64_t, std::uint64_t>>;

// Both directions of a proxy flow, raced against the first-byte watch: how the relay
// ended, or nullopt when the watch fired first. Holding a home slot's place elsewhere
// (`home` set), the flow runs where it is until it has moved common::transfer_bytes; it
// is then a transfer and moves, with its client socket, onto the connection's strand,
// where a download's stream wakes and its client writes meet on one thread.
asio::awaitable<std::optional<FlowOutcome>> relay_proxy_flow(tcp::socket client, QuicNativeStream& flow,
                                                              FlowLegs& legs, std::chrono::milliseconds timeout,
                                                              std::optional<asio::any_io_executor> home) {
    const auto watch = flow.watch();
    for (;;) {
        const auto move_at = home ? std::optional(common::transfer_bytes) : std::nullopt;
        std::variant<LegEnd, LegEnd, bool> ended;
        try {
            ended = co_await (flow_client_to_stream(client, flow, *watch, legs, move_at) ||
                              flow_stream_to_client(flow, client, *watch, legs, move_at) ||
                              watch_first_byte(watch, timeout));
        } catch (...) {
            co_return FlowOutcome{std::current_exception(), std::nullopt};
        }
        if (ended.index() == 2) {
            if (std::get<2>(ended)) co_return std::nullopt;
            continue;  // the watch's timer failed: watch again
        }
        const LegEnd leg = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
        if (leg == LegEnd::Finished) co_return FlowOutcome{nullptr, std::tuple{legs.c2r, legs.r2c}};
        const auto there = *std::exchange(home, std::nullopt);
        if (common::same_worker(co_await asio::this_coro::executor, there)) continue;
        std::optional<tcp::socket> moved;
        try {
            moved.emplace(transport::move_socket_to(client, there));
        } catch (...) {
            co_return FlowOutcome{std::current_exception(), std::nullopt};  // the client is closed: the flow ends
        }
        co_return co_await asio::co_spawn(there, relay_proxy_flow(std::move(*moved), flow, legs, timeout, std::nullopt),
                                          asio::use_awaitable);
    }
}

// The CONNECT once its worker is chosen: on that worker's connection strand when it holds
// one of its home places, else where the client was accepted, moving home as a transfer.
asio::awaitable<void> connect_steps(QuicNativeConnect request, std::shared_ptr<QuicNativeRuntime> runtime,
                                    std::shared_ptr<QuicNativeWorker> worker, common::HomeSlot home_place) {
    auto& rt = *runtime;
    const auto t0 = std::chrono::steady_clock::now();

    std::unique_ptr<QuicNativeStream> flow;
    std::exception_ptr failure;
    try {
        flow = co_await open_quic_native_flow(runtime, std::move(worker), request.host, request.port,
                                              request.target_kind, rt.args.egress_proxy);
    } catch (...) {
        failure = std::current_exception();
    }
    rt.last_tcp_open_latency_ms.store(elapsed_ms(t0));
    if (failure) {
        rt.tcp_open_failures.fetch_add(1);
        rt.last_error.set(outer_message(failure));
        log()->warn("{} peer={} host={} port={} error={}", qmsg::connect_failed_log,
                    common::endpoint_text(request.peer), request.host, request.port, common::error_line(failure));
        co_await proxy::fail_with_reply(request.client, request.reply, std::move(failure));
    }
    rt.tcp_open_successes.fetch_add(1);
    rt.last_error.set(std::nullopt);

    co_await proxy::write_success_reply(request.client, request.reply);

    const auto tc = std::chrono::steady_clock::now();
    const auto initial = request.initial_bytes.size();
    if (initial > 0) {
        auto outcome = co_await common::catch_outcome(common::with_deadline(
            write_initial(*flow, request.initial_bytes), quic_backpressure_timeout_secs,
            fmt::format(fmt::runtime(qmsg::initial_timeout), quic_backpressure_timeout_secs)));
        if (outcome.error) {
            rt.quic_copy_failures.fetch_add(1);
            const auto text = outer_message(outcome.error);
            if (text == fmt::format(fmt::runtime(qmsg::initial_timeout), quic_backpressure_timeout_secs)) {
                rt.quic_backpressure_timeouts.fetch_add(1);
                flow->worker().quic_backpressure_timeouts.fetch_add(1);
                flow->reset(text);
            } else {
                flow->reset(fmt::format(fmt::runtime(qmsg::initial_failed), common::error_line(outcome.error)));
            }
            std::rethrow_exception(outcome.error);
        }
        rt.bytes_client_to_remote.fetch_add(initial);
        flow->watch()->note_activity();
    }

    std::optional<asio::any_io_executor> home;
    if (!home_place) home = flow->worker().connection.get_executor();
    FlowLegs legs;
    auto result =
        co_await relay_proxy_flow(std::move(request.client), *flow, legs, rt.timings.first_byte_timeout, home);
    home_place.reset();
    if (!result) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rt.timings.first_byte_timeout).count();
        relay_log()->debug("{} timeout_secs={}", qmsg::first_byte_fired, secs);
        rt.quic_copy_failures.fetch_add(1);
        const auto text = fmt::format(fmt::runtime(qmsg::first_byte_timeout), secs);
        flow->reset(text);
        throw common::Error(text);
    }
    auto& outcome = *result;
    if (outcome.error) {
        rt.quic_copy_failures.fetch_add(1);
        flow->reset(fmt::format(fmt::runtime(qmsg::copy_failed), common::error_line(outcome.error)));
        std::rethrow_exception(outcome.error);
    }
    const auto [c2r, r2c] = *outcome.value;
    rt.bytes_client_to_remote.fetch_add(c2r);
    rt.bytes_remote_to_client.fetch_add(r2c);
    rt.quic_copy_duration_samples.fetch_add(1);
    const auto duration = elapsed_ms(tc);
    rt.last_quic_copy_duration_ms.store(duration);
    raise_to(rt.max_quic_copy_duration_ms, duration);
    const auto up = saturating_add(c2r, initial);
    rt.last_quic_copy_client_to_remote_bytes.store(up);
    rt.last_quic_copy_remote_to_client_bytes.store(r2c);
    raise_to(rt.max_quic_copy_client_to_remote_bytes, up);
    raise_to(rt.max_quic_copy_remote_to_client_bytes, r2c);
    flow->close(std::string(qmsg::relay_completed));
}

}  // namespace

asio::awaitable<void> connect_via_quic_native(QuicNativeConnect request, std::shared_ptr<QuicNativeRuntime> runtime) {
    auto& rt = *runtime;
    rt.total_tcp.fetch_add(1);
    rt.active_tcp.fetch_add(1);
    const common::GaugeHold active(rt.active_tcp);
    rt.tcp_open_attempts.fetch_add(1);
    std::shared_ptr<QuicNativeWorker> worker;
    if (!rt.workers.empty() && !rt.pool_ended.load()) worker = select_quic_native_worker(rt);
    // `runtime` stays owned here: `active` counts in it until this frame ends, after the steps'.
    if (!worker) co_return co_await connect_steps(std::move(request), runtime, nullptr, {});
    // One exchange at a time runs where its connection runs: its stream's wakes and the
    // client socket's completions meet on one thread. The others stay on the worker that
    // accepted them (dealt in turn), so parallel small requests spread over the processors,
    // and move home once they are transfers (a download's reader spread elsewhere would
    // wait for the connection's thread again and again, every wake crossing threads).
    auto place = common::HomeSlot::take(worker, worker->home_exchanges, max_home_flow_exchanges);
    if (!place) co_return co_await connect_steps(std::move(request), runtime, std::move(worker), {});
    const auto home = worker->connection.get_executor();
    request.client = transport::move_socket_to(request.client, home);
    co_await asio::co_spawn(home, connect_steps(std::move(request), runtime, std::move(worker), std::move(place)),
                            asio::use_awaitable);
}

}  // namespace kestovarn::native
