#include "native/ssh_tunnel.hpp"

#include <algorithm>
#include <exception>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/gauge.hpp"
#include "common/io_error.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "deploy/ssh_links.hpp"
#include "native/ssh_messages.hpp"
#include "proxy/http.hpp"
#include "proxy/socks5.hpp"
#include "ssh/channels.hpp"
#include "ssh/session_core.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto& log() { return common::logger_once<"kestovarn::native">(); }

std::uint64_t timeout_secs(const SshNativeRouteHandle& h) { return std::max<std::uint64_t>(h.args.connect_timeout_secs, 1); }

// Holds one CONNECT in `active_tcp` until the scope ends.
struct ActiveHold {
    SshNativeRouteHandle& h;
    ~ActiveHold() {
        common::decrement_gauge(h.active_tcp);
        h.connect_ended.notify_all();
    }
};

// Counts the lease on the session and the route; the caller holds the session-list mutex.
void lease_locked(SshNativeRouteHandle& h, SshNativeSession& s) {
    const std::uint64_t q = s.active_channels.fetch_add(1);
    h.active_ssh_channels.fetch_add(1);
    h.ssh_channel_open_attempts.fetch_add(1);
    s.last_channel_queue_depth.store(q);
    raise_to(s.max_channel_queue_depth, q);
    h.last_channel_queue_depth.store(q);
    raise_to(h.max_channel_queue_depth, q);
}

// Whether the session's connection still runs. A suspect session (a channel open on it
// timed out) must first answer a keep-alive within the connect time-out, or it is ended.
asio::awaitable<bool> session_usable(std::shared_ptr<SshNativeSession> session, std::uint64_t probe_secs) {
    std::optional<std::chrono::seconds> probe;
    if (session->suspect.exchange(false)) probe = std::chrono::seconds(probe_secs);
    co_return co_await ssh::ssh_session_alive(session->ssh.session, probe);
}

// A session whose connection has ended leaves the pool; later CONNECTs get a fresh one.
void remove_dead(SshNativeRouteHandle& h, const std::shared_ptr<SshNativeSession>& session) {
    if (session->dead.exchange(true)) return;
    {
        std::lock_guard lock(h.sessions_mutex);
        std::erase(h.sessions, session);
    }
    log()->info("{} session_id={}", msg::session_dead_log, session->session_id);
}

// Connects on a strand of its own on the next worker, so the sessions of a pool (their
// packet handling and ciphers) run on several cores; bounded by the connect time-out as a whole.
asio::awaitable<ssh::SshSession> connect_new_session(std::shared_ptr<SshNativeRouteHandle> handle) {
    auto args = deploy::ssh_target_args_for_proxy(handle->args);
    const auto secs = timeout_secs(*handle);
    auto message = fmt::format(fmt::runtime(msg::session_timeout), args.target, secs);
    auto base = handle->session_executor ? handle->session_executor : co_await asio::this_coro::executor;
    auto strand = common::spread_strand(base);
    auto connect = asio::co_spawn(strand, ssh::connect_ssh_session(std::move(args)), asio::use_awaitable);
    co_return co_await common::with_deadline(std::move(connect), secs, std::move(message));
}

void finish_pending(SshNativeRouteHandle& h, const std::shared_ptr<PendingSession>& p,
                    std::shared_ptr<SshNativeSession> session, std::string error) {
    {
        std::lock_guard lock(h.sessions_mutex);
        std::erase(h.pending, p);
        p->finished = true;
        p->error = std::move(error);
        if (session) {
            h.sessions.push_back(session);
            h.ssh_session_growth_events.fetch_add(1);
            lease_locked(h, *session);
            p->session = std::move(session);
        }
    }
    p->done.notify_all();
}

// More rounds than this and the picked session is taken without a liveness check.
constexpr std::size_t acquire_rounds = 4;

}  // namespace

void record_ssh_native_open_success(SshNativeRouteHandle& h) {
    h.tcp_open_successes.fetch_add(1);
    h.set_last_error(std::nullopt);
}

void record_ssh_native_open_failure(SshNativeRouteHandle& h, std::string error) {
    h.tcp_open_failures.fetch_add(1);
    h.set_last_error(std::move(error));
}

asio::awaitable<SessionLease> acquire_ssh_native_session(std::shared_ptr<SshNativeRouteHandle> handle) {
    auto& h = *handle;
    for (std::size_t round = 0;; ++round) {
        std::shared_ptr<SshNativeSession> taken;
        std::shared_ptr<PendingSession> join;
        std::shared_ptr<PendingSession> grow;
        common::Notify::Ticket ticket = 0;
        {
            std::lock_guard lock(h.sessions_mutex);
            std::erase_if(h.sessions, [](const auto& s) { return s->dead.load(); });
            std::uint64_t m = 0;
            std::vector<SessionFigures> figures;
            figures.reserve(h.sessions.size());
            for (const auto& s : h.sessions) figures.push_back(figures_of(*s));
            if (!figures.empty())
                m = std::min_element(figures.begin(), figures.end(), [](const auto& a, const auto& b) {
                        return a.active_channels < b.active_channels;
                    })->active_channels;
            switch (decide_pool_action(h.sessions.size(), h.pending.size(), m, h.pool_size)) {
                case PoolAction::PickSuppressed:
                    h.ssh_session_growth_suppressed.fetch_add(1);
                    [[fallthrough]];
                case PoolAction::Pick:
                    if (h.sessions.empty()) throw common::Error(std::string(msg::pool_empty));
                    taken = h.sessions[h.sessions.size() == 1 ? 0 : pick_session(figures, h.clock_ms())];
                    lease_locked(h, *taken);
                    break;
                case PoolAction::Join:
                    join = h.pending.front();
                    ticket = join->done.ticket();
                    break;
                case PoolAction::Grow:
                    h.ssh_session_connect_attempts.fetch_add(1);
                    grow = std::make_shared<PendingSession>();
                    h.pending.push_back(grow);
                    break;
            }
        }
        if (taken) {
            SessionLease lease(handle, taken);
            if (round + 1 < acquire_rounds && !co_await session_usable(taken, timeout_secs(h))) {
                lease.release();
                remove_dead(h, taken);
                continue;
            }
            co_return lease;
        }
        if (join) {
            // Then decide again, as if this CONNECT had waited its turn: a burst on a
            // cold pool spreads (grows or picks) instead of riding the first session.
            co_await join->done.wait(ticket);
            std::lock_guard lock(h.sessions_mutex);
            if (!join->session) throw common::Error(join->error);
            continue;
        }
        auto session = std::make_shared<SshNativeSession>();
        session->session_id = h.next_session_id.fetch_add(1);
        std::exception_ptr failure;
        try {
            session->ssh = co_await connect_new_session(handle);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            auto text = common::error_line(failure);
            h.ssh_session_connect_failures.fetch_add(1);
            h.set_last_error(text);
            finish_pending(h, grow, nullptr, std::move(text));
            std::rethrow_exception(failure);
        }
        finish_pending(h, grow, session, {});
        co_return SessionLease(handle, std::move(session));
    }
}

asio::awaitable<SshNativeRelayGuard> open_ssh_native_channel(std::shared_ptr<SshNativeRouteHandle> handle,
                                                              std::string host, std::uint16_t port) {
    co_return co_await open_ssh_native_channel_on(co_await acquire_ssh_native_session(std::move(handle)),
                                                  std::move(host), port);
}

asio::awaitable<SshNativeRelayGuard> open_ssh_native_channel_on(SessionLease lease, std::string host,
                                                                 std::uint16_t port) {
    auto& h = lease.handle();
    const auto start = std::chrono::steady_clock::now();
    auto message = ssh_native_channel_error(h, host, port);
    std::exception_ptr failure;
    ssh::ChannelStream channel;
    bool timed_out = false;
    try {
        using namespace asio::experimental::awaitable_operators;
        const auto limit = common::deadline_duration(timeout_secs(h));
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto open =
            common::catch_outcome(ssh::open_ssh_direct_tcpip(lease.session().ssh, std::move(host), port));
        auto raced = co_await (std::move(open) || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 1) {
            timed_out = true;
            throw common::Error(std::move(message));
        }
        auto outcome = std::get<0>(std::move(raced));
        if (outcome.error) std::rethrow_exception(outcome.error);
        channel = std::move(*outcome.value);
    } catch (...) {
        failure = std::current_exception();
    }
    auto session = lease.session_ptr();
    if (failure) {
        // A session that does not answer an open may be hung: the next lease probes it.
        if (timed_out) session->suspect.store(true);
        h.ssh_channel_open_failures.fetch_add(1);
        session->open_failures.fetch_add(1);
        session->last_failure_mark.store(saturating_add(h.clock_ms(), 1));
        h.set_last_error(common::error_line(failure));
        lease.release();
        std::rethrow_exception(failure);
    }
    session->opened_channels.fetch_add(1);
    session->last_open_latency_ms.store(elapsed_ms(start));
    h.set_last_error(std::nullopt);
    co_return SshNativeRelayGuard(std::move(lease), std::move(channel));
}

namespace {

// A relay buffer left uninitialised: its pages become resident only as bytes pass, so an
// idle tunnel holds next to nothing.
std::unique_ptr<std::uint8_t[]> relay_buffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(relay_buffer_size); }

asio::awaitable<std::uint64_t> copy_client_to_channel(tcp::socket& client, ssh::ChannelStream& channel) {
    // An idle client holds no read buffer: it is made when its first bytes arrive.
    auto [wait_ec] = co_await client.async_wait(tcp::socket::wait_read, common::use_tuple);
    if (wait_ec) common::throw_io_error(wait_ec);
    const auto buf = relay_buffer();
    std::uint64_t total = 0;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.get(), relay_buffer_size),
                                                       common::use_tuple);
        if (ec == asio::error::eof) {
            co_await channel.async_shutdown_send(asio::use_awaitable);
            co_return total;
        }
        if (ec) common::throw_io_error(ec);
        co_await asio::async_write(channel, asio::buffer(buf.get(), n), asio::use_awaitable);
        total += n;
    }
}

// The destination side: the first read that delivers bytes records the first-byte latency.
asio::awaitable<std::uint64_t> copy_channel_to_client(ssh::ChannelStream& channel, tcp::socket& client,
                                                      SshNativeRelayGuard& guard,
                                                      std::chrono::steady_clock::time_point relay_start) {
    // Nor does an idle channel: its buffer is made when the destination first sends (an
    // end of file then comes from the read below).
    auto [wait_ec, none] = co_await channel.async_wait_read(common::use_tuple);
    if (wait_ec && wait_ec != asio::error::eof) common::throw_io_error(wait_ec);
    const auto buf = relay_buffer();
    std::uint64_t total = 0;
    bool first_byte_recorded = false;
    for (;;) {
        auto [ec, n] = co_await channel.async_read_some(asio::buffer(buf.get(), relay_buffer_size),
                                                        common::use_tuple);
        if (ec == asio::error::eof) {
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_send, ignored);
            co_return total;
        }
        if (ec) common::throw_io_error(ec);
        if (n > 0 && !first_byte_recorded) {
            first_byte_recorded = true;
            const auto latency = elapsed_ms(relay_start);
            guard.handle().first_byte.record(latency);
            guard.session().first_byte.record(latency);
        }
        co_await asio::async_write(client, asio::buffer(buf.get(), n), asio::use_awaitable);
        total += n;
    }
}

}  // namespace

asio::awaitable<void> relay_ssh_native_channel(tcp::socket& client, SshNativeRelayGuard guard,
                                               std::vector<std::uint8_t> initial_bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto& h = guard.handle();
    auto& s = guard.session();
    std::exception_ptr failure;
    if (!initial_bytes.empty()) {
        try {
            co_await asio::async_write(guard.channel(), asio::buffer(initial_bytes), asio::use_awaitable);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            guard.record_close(CloseKind::Error,
                               fmt::format(fmt::runtime(msg::initial_write_failed), common::error_line(failure)));
            std::rethrow_exception(failure);
        }
        h.bytes_client_to_remote.fetch_add(initial_bytes.size());
        s.bytes_client_to_remote.fetch_add(initial_bytes.size());
    }
    const auto relay_start = std::chrono::steady_clock::now();
    std::tuple<std::uint64_t, std::uint64_t> carried{};
    try {
        carried = co_await (copy_client_to_channel(client, guard.channel()) &&
                            copy_channel_to_client(guard.channel(), client, guard, relay_start));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        guard.record_close(CloseKind::Error, fmt::format(fmt::runtime(msg::copy_failed), common::error_line(failure)));
        std::rethrow_exception(failure);
    }
    const auto [up, down] = carried;
    h.bytes_client_to_remote.fetch_add(up);
    s.bytes_client_to_remote.fetch_add(up);
    h.bytes_remote_to_client.fetch_add(down);
    s.bytes_remote_to_client.fetch_add(down);
    guard.record_close(CloseKind::Graceful, std::string(msg::relay_completed));
    guard.channel().close();
}

namespace {

// A CONNECT that failed before its relay: recorded, logged, the client answered; ends by
// throwing the failure (or the answer's own error).
asio::awaitable<void> fail_ssh_native_connect(proxy::TunnelRequest& request, SshNativeRouteHandle& h,
                                              std::exception_ptr failure) {
    auto text = common::error_line(failure);
    record_ssh_native_open_failure(h, text);
    log()->warn("{} peer={} host={} port={} error={}", msg::connect_failed_log, common::endpoint_text(request.peer),
                request.host, request.port, text);
    co_await proxy::fail_with_reply(request.client, request.reply_style, std::move(failure));
}

// The channel's open, the client's answer and the relay, all on the session's worker.
asio::awaitable<void> open_and_relay(proxy::TunnelRequest request, SessionLease lease,
                                     std::chrono::steady_clock::time_point start) {
    auto& h = lease.handle();
    std::optional<SshNativeRelayGuard> guard;
    std::exception_ptr failure;
    try {
        guard.emplace(co_await open_ssh_native_channel_on(std::move(lease), request.host, request.port));
    } catch (...) {
        failure = std::current_exception();
    }
    h.last_tcp_open_latency_ms.store(elapsed_ms(start));
    if (failure) co_await fail_ssh_native_connect(request, h, failure);
    record_ssh_native_open_success(h);

    try {
        co_await proxy::write_success_reply(request.client, request.reply_style);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        guard.reset();
        std::rethrow_exception(failure);
    }
    co_await relay_ssh_native_channel(request.client, std::move(*guard), std::move(request.initial_bytes));
}

}  // namespace

asio::awaitable<void> connect_via_ssh_native(proxy::TunnelRequest request,
                                             std::shared_ptr<SshNativeRouteHandle> handle) {
    auto& h = *handle;
    h.total_tcp.fetch_add(1);
    h.active_tcp.fetch_add(1);
    ActiveHold active{h};
    h.tcp_open_attempts.fetch_add(1);
    const auto start = std::chrono::steady_clock::now();

    std::optional<SessionLease> lease;
    std::exception_ptr failure;
    try {
        lease.emplace(co_await acquire_ssh_native_session(handle));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        h.last_tcp_open_latency_ms.store(elapsed_ms(start));
        co_await fail_ssh_native_connect(request, h, failure);
    }
    // The rest runs on the worker of its session's strand, client socket included: the
    // channel's open answers there, and each chunk is then read from the channel and
    // written to the client (and the other way) on one thread, with no wake-up of another
    // worker per chunk. The sessions of a pool sit on different workers, so relays still
    // spread over cores. A client placed there when accepted is there already.
    const auto worker = lease->session().ssh.session.core()->io_executor();
    if (common::same_worker(request.client.get_executor(), worker)) {
        co_await open_and_relay(std::move(request), std::move(*lease), start);
        co_return;
    }
    auto home = common::sibling_strand(worker);
    request.client = transport::move_socket_to(request.client, home);
    co_await asio::co_spawn(home, open_and_relay(std::move(request), std::move(*lease), start), asio::use_awaitable);
}

asio::any_io_executor place_ssh_native_client(SshNativeRouteHandle& h, tcp::socket& client,
                                              const asio::any_io_executor& accepted) {
    asio::any_io_executor worker;
    {
        std::lock_guard lock(h.sessions_mutex);
        std::vector<std::shared_ptr<SshNativeSession>> live;
        std::vector<SessionFigures> figures;
        for (const auto& s : h.sessions) {
            if (s->dead.load() || !s->ssh.session) continue;
            live.push_back(s);
            figures.push_back(figures_of(*s));
        }
        if (!live.empty()) worker = live[pick_session(figures, h.clock_ms())]->ssh.session.core()->io_executor();
    }
    if (!worker || common::same_worker(accepted, worker)) return accepted;
    auto home = common::sibling_strand(worker);
    client = transport::move_socket_to(client, home);
    return home;
}

}  // namespace kestovarn::native
