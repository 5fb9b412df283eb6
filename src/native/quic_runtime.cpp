#include "native/quic_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/async.hpp"
#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "config/endpoint.hpp"
#include "config/identity.hpp"
#include "native/quic_messages.hpp"
#include "native/quic_status.hpp"
#include "native/quic_wire.hpp"
#include "protocol/transport_protocol.hpp"
#include "proxy/entry.hpp"
#include "proxy/tunnel.hpp"
#include "transport/handshake_io.hpp"
#include "transport/pem.hpp"
#include "transport/quic/listener.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
namespace tq = transport::quic;
using namespace asio::experimental::awaitable_operators;

namespace {

const auto& log() { return common::logger_once<"kestovarn::quic_native">(); }

}  // namespace

void QuicNativeRuntime::request_shutdown() {
    shutdown_requested.store(true);
    shutdown_notify.notify_all();
}

asio::awaitable<void> QuicNativeRuntime::wait_for_shutdown() {
    for (;;) {
        const auto ticket = shutdown_notify.ticket();
        if (shutdown_requested.load() || pool_ended.load()) co_return;
        co_await shutdown_notify.wait(ticket);
    }
}

void QuicNativeRuntime::check_control_health() const {
    if (auto text = last_control_error.get())
        throw common::Error(fmt::format(fmt::runtime(qmsg::control_degraded), *text));
}

std::string quic_native_route_id(const records::ProxyArgs& args) {
    return fmt::format("quic-native:{}:{}", common::endpoint_text(config::tcp_endpoint_of(args.listen)),
                       args.remote_name);
}

common::QuicTransportOptions route_quic_options(const records::ProxyArgs& args) {
    return common::validate_quic_transport_options(args.quic_options());
}

namespace {

struct ReadyWorker {
    std::shared_ptr<QuicNativeWorker> worker;
    transport::PeerStream control;
};

asio::awaitable<ReadyWorker> connect_worker(const records::ProxyArgs& args, std::uint64_t worker_id,
                                            const std::string& route_id) {
    if (!args.remote_quic) throw common::Error(std::string(qmsg::remote_quic_required));
    if (!args.remote_ca) throw common::Error(std::string(qmsg::remote_ca_required));
    std::vector<transport::DerBytes> roots;
    co_await common::run_blocking([&] { roots = transport::load_certificates_pem(*args.remote_ca); });
    const auto options = route_quic_options(args);
    const auto remote_tcp = config::tcp_endpoint_of(*args.remote_quic);
    const tq::udp::endpoint remote(remote_tcp.address(), remote_tcp.port());
    const auto remote_text = common::endpoint_text(remote);
    const auto profile = quic_platform_profile(options);
    log()->debug("connecting QUIC-native worker worker_id={} remote_quic={} remote_name={} quic_udp_runtime={} "
                 "quic_udp_gso_source={} quic_packetization={} quic_options={}",
                 worker_id, remote_text, args.remote_name, profile.udp_runtime, profile.udp_gso_source,
                 profile.packetization, options.debug_text());
    const auto secs = std::max<std::uint64_t>(args.connect_timeout_secs, 1);
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(common::deadline_duration(secs));
    auto client = co_await tq::create_quic_client_endpoint(std::move(roots),
                                                            fmt::format(fmt::runtime(qmsg::connect_label), remote_text),
                                                            limit, remote, args.remote_name, options);
    const auto t0 = std::chrono::steady_clock::now();
    transport::PeerStream control;
    try {
        auto stream = co_await tq::open_quic_bidi_stream(limit, client.connection, std::string(qmsg::control_open_label));
        control = transport::PeerStream(std::make_unique<tq::QuicBiStream>(std::move(stream)));
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::control_open_failed));
    }
    log()->debug("opened QUIC-native control stream worker_id={} control_open_latency_ms={}", worker_id,
                 elapsed_ms(t0));
    co_await transport::client_peer_handshake(control, config::local_host_name(), protocol::TransportProtocol::QuicNative,
                                              args.remote_token);
    RouteControlHello hello{control_version, route_id, config::local_host_name(), protocol::local_data_plane_features(),
                            {"quic-native"}};
    try {
        co_await write_route_control_frame(*control.impl(), hello);
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::send_hello));
    }
    RouteControlFrame frame;
    try {
        frame = co_await common::with_deadline(read_route_control_frame(*control.impl()), secs,
                                                          fmt::format(fmt::runtime(qmsg::read_welcome_timeout), secs));
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::read_welcome));
    }
    const auto* welcome = std::get_if<RouteControlWelcome>(&frame);
    if (!welcome) throw common::Error(std::string(qmsg::expected_welcome));
    if (welcome->route_id != route_id)
        throw common::Error(fmt::format(fmt::runtime(qmsg::welcome_mismatch), route_id, welcome->route_id));
    if (!welcome->accepted) throw common::Error(fmt::format(fmt::runtime(qmsg::rejected), welcome->message));
    auto worker = std::make_shared<QuicNativeWorker>();
    worker->created_at = std::chrono::steady_clock::now();
    worker->endpoint = std::move(client.endpoint);
    worker->connection = std::move(client.connection);
    worker->worker_id = worker_id;
    co_return ReadyWorker{std::move(worker), std::move(control)};
}

asio::awaitable<void> control_loop_task(transport::PeerStream control, std::shared_ptr<QuicNativeRuntime> runtime,
                                        std::shared_ptr<QuicNativeWorker> worker) {
    try {
        co_await run_quic_native_control_loop(std::move(control), std::move(runtime), std::move(worker));
    } catch (...) {
        log()->warn("{} error={}", qmsg::control_loop_stopped, common::error_line(std::current_exception()));
    }
}

// Counts the worker out when its connection ends; the last one ends the pool.
asio::awaitable<void> watch_worker(std::shared_ptr<QuicNativeRuntime> runtime, tq::QuicConnection connection) {
    auto ended = co_await (tq::wait_ended(connection) || runtime->wait_for_shutdown());
    if (ended.index() != 0) co_return;
    if (runtime->live_workers.fetch_sub(1) == 1) {
        runtime->pool_ended.store(true);
        runtime->shutdown_notify.notify_all();
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<QuicNativeRuntime>> start_quic_native_pool(records::ProxyArgs args,
                                                                           QuicNativeTimings timings) {
    const auto route_id = quic_native_route_id(args);
    const auto size = std::max<std::uint64_t>(args.transport_pool_size, 1);
    std::vector<ReadyWorker> ready;
    std::optional<std::string> failure_text;
    for (std::uint64_t i = 0; i < size; ++i) {
        std::exception_ptr failure;
        try {
            ready.push_back(co_await connect_worker(args, i, route_id));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        if (ready.empty()) std::rethrow_exception(failure);
        failure_text = common::error_line(failure);
        log()->warn("{} worker_id={} error={}", qmsg::partial_pool, i, *failure_text);
        break;
    }
    auto runtime = std::make_shared<QuicNativeRuntime>();
    runtime->args = std::move(args);
    runtime->timings = timings;
    runtime->route_id = route_id;
    for (auto& r : ready) runtime->workers.push_back(r.worker);
    runtime->started_at = std::chrono::steady_clock::now();
    runtime->last_error.set(failure_text);
    runtime->live_workers.store(runtime->workers.size());
    for (auto& r : ready) {
        auto ex = r.worker->connection.get_executor();
        asio::co_spawn(ex, control_loop_task(std::move(r.control), runtime, r.worker), asio::detached);
        asio::co_spawn(ex, watch_worker(runtime, r.worker->connection), asio::detached);
    }
    log()->info("{} remote_quic={} pool_size={} route_id={}", qmsg::connected,
                common::endpoint_text(config::tcp_endpoint_of(*runtime->args.remote_quic)), runtime->workers.size(),
                runtime->route_id);
    co_return runtime;
}

void update_worker_metrics(QuicNativeWorker& worker, std::string failure) {
    worker.control_degraded.store(true);
    worker.last_control_error.set(std::move(failure));
}

namespace {

struct ControlState {
    std::uint64_t next_seq = 1;
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> pending;
    common::AsyncMutex write_mutex;
};

asio::awaitable<void> send_frame(transport::PeerStream& control, ControlState& st, RouteControlFrame frame) {
    auto guard = co_await st.write_mutex.lock();
    co_await write_route_control_frame(*control.impl(), frame);
}

// Each branch reports its failure as a value: the awaitable `||` waits for the first
// branch that succeeds.
asio::awaitable<std::exception_ptr> control_reader(transport::PeerStream& control, ControlState& st,
                                                   QuicNativeRuntime& rt, QuicNativeWorker& w) {
    try {
        for (;;) {
            auto frame = co_await read_route_control_frame(*control.impl());
            if (const auto* ping = std::get_if<RouteControlPing>(&frame)) {
                co_await send_frame(control, st, RouteControlPong{ping->seq});
            } else if (const auto* pong = std::get_if<RouteControlPong>(&frame)) {
                if (!st.pending || st.pending->first != pong->seq) continue;
                const auto latency = elapsed_ms(st.pending->second);
                log()->debug("received QUIC-native control pong seq={} pong_latency_ms={}", pong->seq, latency);
                w.control_pongs_received.fetch_add(1);
                w.last_control_pong_latency_ms.store(latency);
                rt.control_pongs_received.fetch_add(1);
                rt.last_control_pong_latency_ms.store(elapsed_ms(st.pending->second));
                st.pending.reset();
            }
        }
    } catch (...) {
        co_return std::current_exception();
    }
}

asio::awaitable<std::exception_ptr> control_ticker(transport::PeerStream& control, ControlState& st,
                                                   QuicNativeRuntime& rt, QuicNativeWorker& w) {
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto timeout_secs = std::chrono::duration_cast<std::chrono::seconds>(rt.timings.pong_timeout).count();
        for (;;) {
            if (st.pending) {
                if (std::chrono::steady_clock::now() - st.pending->second >= rt.timings.pong_timeout)
                    throw common::Error(
                        fmt::format(fmt::runtime(qmsg::pong_timed_out), st.pending->first, timeout_secs));
            } else {
                const auto seq = st.next_seq;
                if (st.next_seq != UINT64_MAX) ++st.next_seq;
                co_await send_frame(control, st, RouteControlPing{seq});
                w.control_pings_sent.fetch_add(1);
                rt.control_pings_sent.fetch_add(1);
                st.pending.emplace(seq, std::chrono::steady_clock::now());
                log()->debug("sent QUIC-native control ping seq={}", seq);
            }
            timer.expires_after(rt.timings.ping_interval);
            co_await timer.async_wait(asio::use_awaitable);
        }
    } catch (...) {
        co_return std::current_exception();
    }
}

asio::awaitable<std::exception_ptr> shutdown_branch(QuicNativeRuntime& rt) {
    co_await rt.wait_for_shutdown();
    co_return nullptr;
}

}  // namespace

asio::awaitable<void> run_quic_native_control_loop(transport::PeerStream control,
                                                   std::shared_ptr<QuicNativeRuntime> runtime,
                                                   std::shared_ptr<QuicNativeWorker> worker) {
    ControlState st;
    auto result = co_await (control_reader(control, st, *runtime, *worker) ||
                            control_ticker(control, st, *runtime, *worker) || shutdown_branch(*runtime));
    const auto failure = std::visit([](auto& e) { return e; }, result);
    if (!failure) co_return;  // the route shut down or its pool ended
    auto text = common::error_line(failure);
    update_worker_metrics(*worker, text);
    runtime->last_control_error.set(text);
    runtime->control_degraded.store(true);
    std::rethrow_exception(failure);
}

}  // namespace kestovarn::native
