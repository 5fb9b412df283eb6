#include "native/quic_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/logger_once.hpp"
#include "native/control.hpp"
#include "native/quic_flow.hpp"
#include "native/quic_messages.hpp"
#include "native/quic_status.hpp"
#include "proxy/entry.hpp"
#include "proxy/front.hpp"
#include "proxy/tunnel.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const auto& log() { return common::logger_once<"kestovarn::quic_native::listener">(); }

asio::awaitable<void> connect(tcp::socket client, tcp::endpoint peer, proxy::ClientConnect connect,
                              QuicNativeTargetKind kind, std::shared_ptr<QuicNativeRuntime> runtime) {
    QuicNativeConnect request{std::move(client), peer, std::move(connect.host), connect.port,
                              std::move(connect.initial_bytes), kind, connect.reply_style};
    co_await connect_via_quic_native(std::move(request), std::move(runtime));
}

asio::awaitable<void> serve_client_steps(tcp::socket client, tcp::endpoint peer,
                                         std::optional<proxy::FixedTarget> tcp_target,
                                         std::shared_ptr<QuicNativeRuntime> runtime) {
    const auto kind = tcp_target ? QuicNativeTargetKind::Fixed : QuicNativeTargetKind::Requested;
    auto asked = co_await proxy::read_client_connect(client, qmsg::only_connect, std::move(tcp_target));
    co_await connect(std::move(client), peer, std::move(asked), kind, std::move(runtime));
}

asio::awaitable<void> serve_quic_native_client(tcp::socket client, tcp::endpoint peer,
                                               std::optional<proxy::FixedTarget> tcp_target,
                                               std::shared_ptr<QuicNativeRuntime> runtime) {
    try {
        co_await serve_client_steps(std::move(client), peer, std::move(tcp_target), std::move(runtime));
    } catch (const std::exception&) {
        log()->debug("{} peer={} error={}", qmsg::client_failed, common::endpoint_text(peer),
                     common::error_line(std::current_exception()));
    }
}

asio::awaitable<void> listen_steps(records::ProxyArgs args, std::shared_ptr<QuicNativeRuntime> runtime) {
    auto ex = co_await asio::this_coro::executor;
    const auto settings = proxy::proxy_settings_from(args);
    if (settings.control_listen)
        asio::co_spawn(asio::make_strand(ex), run_quic_native_control_listener(*settings.control_listen, runtime),
                       asio::detached);
    auto acceptor = transport::bind_listener(ex, settings.listen, qmsg::bind_proxy);
    log()->info("{} listen={}", qmsg::proxy_listening, common::endpoint_text(settings.listen));
    const transport::ShutdownWait shutdown = [runtime] { return runtime->wait_for_shutdown(); };
    const transport::SpawnConnection spawn = [runtime, tcp_target = settings.tcp_target](
                                                 tcp::socket client, tcp::endpoint peer, asio::any_io_executor strand) {
        asio::co_spawn(strand, serve_quic_native_client(std::move(client), peer, tcp_target, runtime),
                       asio::detached);
    };
    co_await transport::accept_until_shutdown(acceptor, shutdown, spawn);
    if (runtime->pool_ended.load() && !runtime->shutdown_requested.load())
        throw common::Error(fmt::format(fmt::runtime(qmsg::pool_dead), runtime->route_id));
    log()->info("{}", qmsg::proxy_stopping);
    runtime->check_control_health();
}

}  // namespace

asio::awaitable<void> run_quic_native_control_listener(tcp::endpoint address,
                                                       std::shared_ptr<QuicNativeRuntime> runtime) {
    ControlEndpoint endpoint{qmsg::control_not_loopback, qmsg::bind_control, qmsg::control_ready,
                             qmsg::control_request_failed, qmsg::control_stopped, log(), log()};
    ControlledRoute route{[runtime] { return quic_native_status_snapshot(*runtime); },
                          [runtime] { runtime->request_shutdown(); }, [runtime] { return runtime->wait_for_shutdown(); }};
    co_await run_control_endpoint(address, std::move(endpoint), std::move(route));
}

asio::awaitable<void> run_quic_native_listener(records::ProxyArgs args, std::shared_ptr<QuicNativeRuntime> runtime) {
    std::exception_ptr failure;
    try {
        co_await listen_steps(std::move(args), runtime);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The control endpoint and the control loops end with the run.
        runtime->request_shutdown();
        std::rethrow_exception(failure);
    }
}

namespace {

asio::awaitable<void> linger_at_most(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A run that ends with no flow left closes its connections now, so that they are gone
// before the caller moves on (a process that exits next would otherwise leave them to
// the peer's idle time-out). Running flows keep theirs until they end.
asio::awaitable<void> close_idle_pool(std::shared_ptr<QuicNativeRuntime> runtime) {
    if (runtime->active_quic_flows.load() > 0 || runtime->active_tcp.load() > 0) co_return;
    std::vector<transport::quic::QuicConnection> connections;
    for (const auto& w : runtime->workers) connections.push_back(w->connection);
    runtime.reset();
    for (auto& c : connections) c.close(0, "done");
    for (auto& c : connections) {
        co_await (transport::quic::wait_ended(c) || linger_at_most(transport::quic::graceful_close_linger));
        // Let the connection's own end-of-life work on its strand run first.
        co_await asio::post(c.get_executor(), asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<void> run_quic_native_proxy(records::ProxyArgs args, QuicNativeTimings timings,
                                            std::shared_ptr<NativePlaneView> view) {
    std::shared_ptr<QuicNativeRuntime> runtime;
    try {
        runtime = co_await start_quic_native_pool(args, timings);
    } catch (...) {
        if (view) view->withdraw(common::error_line(std::current_exception()));
        throw;
    }
    std::exception_ptr failure;
    {
        if (view) view->show(runtime);
        const ShownPlane shown(view);
        try {
            co_await run_quic_native_listener(std::move(args), runtime);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure && view) view->withdraw(common::error_line(failure));
    co_await close_idle_pool(std::move(runtime));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestovarn::native
