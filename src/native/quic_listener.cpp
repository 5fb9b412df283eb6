#include "native/quic_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "native/listener.hpp"
#include "native/messages.hpp"
#include "native/quic_flow.hpp"
#include "native/quic_messages.hpp"
#include "native/quic_status.hpp"
#include "proxy/controller.hpp"
#include "proxy/entry.hpp"
#include "proxy/front.hpp"
#include "proxy/socks5.hpp"
#include "proxy/tunnel.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

auto log() {
    static const auto logger = common::logger("kestovarn::quic_native::listener");
    return logger;
}

asio::awaitable<void> connect(tcp::socket client, tcp::endpoint peer, std::string host, std::uint16_t port,
                              std::vector<std::uint8_t> initial, QuicNativeTargetKind kind, proxy::ReplyStyle reply,
                              std::shared_ptr<QuicNativeRuntime> runtime) {
    QuicNativeConnect request{std::move(client), peer, std::move(host), port, std::move(initial), kind, reply};
    co_await connect_via_quic_native(std::move(request), std::move(runtime));
}

asio::awaitable<void> serve_http(tcp::socket client, tcp::endpoint peer, std::shared_ptr<QuicNativeRuntime> runtime) {
    std::exception_ptr failure;
    proxy::HttpProxyRequest req;
    try {
        req = co_await proxy::read_http_proxy_request(client);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await proxy::write_http_proxy_response(client, 400, "Bad Request");
        } catch (const std::exception&) {
            // the request error is what matters
        }
        std::rethrow_exception(failure);
    }
    co_await connect(std::move(client), peer, std::move(req.host), req.port, std::move(req.initial_bytes),
                     QuicNativeTargetKind::Requested, req.reply_style, std::move(runtime));
}

asio::awaitable<void> serve_client_steps(tcp::socket client, tcp::endpoint peer,
                                         std::optional<config::TcpTarget> tcp_target,
                                         std::shared_ptr<QuicNativeRuntime> runtime) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    if (tcp_target) {
        co_await connect(std::move(client), peer, std::move(tcp_target->host), tcp_target->port, {},
                         QuicNativeTargetKind::Fixed, proxy::ReplyStyle::None, std::move(runtime));
        co_return;
    }
    std::uint8_t first = 0;
    auto [ec, n] = co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) common::throw_io_error(ec);
    // A client that left before its first byte: nothing to serve (a read after the peek
    // that saw the end would wait for readiness that never comes again).
    if (ec || n == 0) throw common::Error("client closed before its request");
    if (first != proxy::socks_version) {
        co_await serve_http(std::move(client), peer, std::move(runtime));
        co_return;
    }
    co_await proxy::read_socks5_greeting(client);
    auto req = co_await proxy::read_socks5_request(client);
    if (req.command != proxy::SocksCommand::Connect) {
        co_await proxy::write_socks5_reply(client, proxy::socks_reply_command_not_supported);
        throw common::Error(std::string(qmsg::only_connect));
    }
    co_await connect(std::move(client), peer, std::move(req.host), req.port, {}, QuicNativeTargetKind::Requested,
                     proxy::ReplyStyle::Socks5, std::move(runtime));
}

asio::awaitable<void> serve_quic_native_client(tcp::socket client, tcp::endpoint peer,
                                               std::optional<config::TcpTarget> tcp_target,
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
    const transport::SpawnConnection spawn = [runtime, tcp_target = args.tcp_target](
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

std::string quic_native_control_answer(std::string_view line, QuicNativeRuntime& runtime) {
    const auto command = proxy::normalize_control_request(line);
    if (command.empty() || command == "status") return quic_native_status_snapshot(runtime).dump(2) + "\n";
    if (command == "shutdown") {
        runtime.request_shutdown();
        return R"({"ok":true,"message":"shutdown requested"})"
               "\n";
    }
    nlohmann::json reply = {
        {"error", fmt::format(fmt::runtime(msg::unknown_command), common::json::debug_quoted(command))},
        {"ok", false}};
    return reply.dump(2) + "\n";
}

asio::awaitable<void> run_quic_native_control_listener(tcp::endpoint address,
                                                       std::shared_ptr<QuicNativeRuntime> runtime) {
    ControlEndpoint endpoint{qmsg::control_not_loopback, qmsg::bind_control, qmsg::control_ready,
                             qmsg::control_request_failed, qmsg::control_stopped, log(), log()};
    // Named first: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    std::function<asio::awaitable<void>()> shutdown = [runtime] { return runtime->wait_for_shutdown(); };
    std::function<std::string(std::string_view)> answer = [runtime](std::string_view line) {
        return quic_native_control_answer(line, *runtime);
    };
    co_await run_control_endpoint(address, std::move(endpoint), std::move(shutdown), std::move(answer));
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

asio::awaitable<void> run_quic_native_proxy(records::ProxyArgs args, QuicNativeTimings timings) {
    auto runtime = co_await start_quic_native_pool(args, timings);
    std::exception_ptr failure;
    try {
        co_await run_quic_native_listener(std::move(args), runtime);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await close_idle_pool(std::move(runtime));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kestovarn::native
