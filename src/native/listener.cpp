#include "native/listener.hpp"

#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "native/messages.hpp"
#include "native/status.hpp"
#include "native/tunnel.hpp"
#include "proxy/controller.hpp"
#include "proxy/entry.hpp"
#include "proxy/front.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

auto listener_log() {
    static const auto logger = common::logger("kestovarn::ssh_native::listener");
    return logger;
}
auto control_log() {
    static const auto logger = common::logger("kestovarn::ssh_native::control");
    return logger;
}

asio::awaitable<void> tunnel_to(tcp::socket client, tcp::endpoint peer, std::string host, std::uint16_t port,
                                proxy::ReplyStyle style, std::vector<std::uint8_t> initial,
                                std::shared_ptr<SshNativeRouteHandle> handle) {
    proxy::TunnelRequest request{std::move(client), peer, std::move(host), port, std::move(initial), {}, style, false};
    co_await connect_via_ssh_native(std::move(request), std::move(handle));
}

asio::awaitable<void> serve_http(tcp::socket client, tcp::endpoint peer, std::shared_ptr<SshNativeRouteHandle> handle) {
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
            // the client may have gone; the request error is what matters
        }
        std::rethrow_exception(failure);
    }
    co_await tunnel_to(std::move(client), peer, std::move(req.host), req.port, req.reply_style,
                       std::move(req.initial_bytes), std::move(handle));
}

asio::awaitable<void> serve_client_steps(tcp::socket client, tcp::endpoint peer,
                                         std::optional<config::TcpTarget> tcp_target,
                                         std::shared_ptr<SshNativeRouteHandle> handle) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    if (tcp_target) {
        co_await tunnel_to(std::move(client), peer, std::move(tcp_target->host), tcp_target->port,
                           proxy::ReplyStyle::None, {}, std::move(handle));
        co_return;
    }
    // Peeked, not consumed: the SOCKS5 greeting and the HTTP head readers start at byte 0.
    std::uint8_t first = 0;
    auto [ec, n] = co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    // A client that left before its first byte: nothing to answer (a read after the peek
    // that saw the end would wait for readiness that never comes again, holding the socket).
    if (ec == asio::error::eof || (!ec && n == 0)) co_return;
    if (ec) common::throw_io_error(ec);
    if (first != proxy::socks_version) {
        co_await serve_http(std::move(client), peer, std::move(handle));
        co_return;
    }
    co_await proxy::read_socks5_greeting(client);
    auto req = co_await proxy::read_socks5_request(client);
    if (req.command != proxy::SocksCommand::Connect) {
        co_await proxy::write_socks5_reply(client, proxy::socks_reply_command_not_supported);
        throw common::Error(std::string(msg::only_connect));
    }
    co_await tunnel_to(std::move(client), peer, std::move(req.host), req.port, proxy::ReplyStyle::Socks5, {},
                       std::move(handle));
}

asio::awaitable<void> serve_ssh_native_client(tcp::socket client, tcp::endpoint peer,
                                              std::optional<config::TcpTarget> tcp_target,
                                              std::shared_ptr<SshNativeRouteHandle> handle) {
    try {
        co_await serve_client_steps(std::move(client), peer, std::move(tcp_target), std::move(handle));
    } catch (const std::exception& e) {
        listener_log()->debug("{} peer={} error={}", msg::client_failed, common::endpoint_text(peer),
                                common::error_line(e));
    }
}

}  // namespace

asio::awaitable<std::string> read_control_line(tcp::socket& conn) {
    asio::streambuf buf(control_read_buffer);
    auto read = asio::async_read_until(conn, buf, '\n', asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await common::with_deadline(std::move(read), control_request_timeout.count(),
                                                             std::string(msg::control_timeout));
    if (ec == asio::error::not_found) throw common::Error(std::string(msg::control_too_long));
    if (ec && ec != asio::error::eof) common::throw_io_error(ec);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    co_return line;
}

namespace {

using ControlAnswer = std::function<std::string(std::string_view)>;

asio::awaitable<void> handle_control_request(tcp::socket conn, tcp::endpoint peer,
                                             std::shared_ptr<const ControlEndpoint> endpoint,
                                             std::shared_ptr<const ControlAnswer> answer) {
    std::exception_ptr failure;
    try {
        const auto line = co_await read_control_line(conn);
        if (!common::is_valid_utf8(line)) throw common::Error(std::string(msg::control_not_utf8));
        const auto reply = (*answer)(line);
        co_await asio::async_write(conn, asio::buffer(reply), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        endpoint->log->warn("{} peer={} error={}", endpoint->request_failed, common::endpoint_text(peer),
                            common::error_line(failure));
    boost::system::error_code ignored;
    conn.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> control_loop(tcp::endpoint address, std::shared_ptr<const ControlEndpoint> endpoint,
                                   transport::ShutdownWait shutdown, std::shared_ptr<const ControlAnswer> answer) {
    if (!address.address().is_loopback())
        throw common::Error(fmt::format(fmt::runtime(endpoint->not_loopback), common::endpoint_text(address)));
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = transport::bind_listener(ex, address, endpoint->bind_failed);
    endpoint->log->info("{} addr={}", endpoint->ready, common::endpoint_text(address));
    const transport::SpawnConnection spawn = [endpoint, answer](tcp::socket conn, tcp::endpoint peer,
                                                                asio::any_io_executor strand) {
        asio::co_spawn(strand, handle_control_request(std::move(conn), peer, endpoint, answer), asio::detached);
    };
    co_await transport::accept_until_shutdown(acceptor, shutdown, spawn);
}

}  // namespace

asio::awaitable<void> run_control_endpoint(tcp::endpoint address, ControlEndpoint endpoint,
                                           std::function<asio::awaitable<void>()> wait_for_shutdown,
                                           std::function<std::string(std::string_view line)> answer) {
    auto shared = std::make_shared<const ControlEndpoint>(std::move(endpoint));
    std::exception_ptr failure;
    try {
        co_await control_loop(address, shared, std::move(wait_for_shutdown),
                              std::make_shared<const ControlAnswer>(std::move(answer)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        shared->stop_log->warn("{} addr={} error={}", shared->stopped, common::endpoint_text(address),
                               common::error_line(failure));
}

std::string ssh_native_control_answer(std::string_view line, SshNativeRouteHandle& handle) {
    const auto command = proxy::normalize_control_request(line);
    if (command.empty() || command == "status") return ssh_native_status_json(handle).dump(2) + "\n";
    if (command == "shutdown") {
        handle.request_shutdown();
        return std::string(msg::shutdown_answer) + "\n";
    }
    nlohmann::json reply = {{"error", fmt::format(fmt::runtime(msg::unknown_command), common::json::debug_quoted(command))},
                            {"ok", false}};
    return reply.dump(2) + "\n";
}

asio::awaitable<void> run_ssh_native_control_listener(tcp::endpoint address,
                                                      std::shared_ptr<SshNativeRouteHandle> handle) {
    ControlEndpoint endpoint{msg::control_not_loopback, msg::bind_control_failed, msg::control_ready,
                             msg::control_failed,       msg::control_stopped,     control_log(),
                             listener_log()};
    // Named first: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    std::function<asio::awaitable<void>()> shutdown = [handle] { return handle->wait_for_shutdown(); };
    std::function<std::string(std::string_view)> answer = [handle](std::string_view line) {
        return ssh_native_control_answer(line, *handle);
    };
    co_await run_control_endpoint(address, std::move(endpoint), std::move(shutdown), std::move(answer));
}

asio::awaitable<void> run_ssh_native_listener(records::ProxyArgs args, std::shared_ptr<SshNativeRouteHandle> handle) {
    auto ex = co_await asio::this_coro::executor;
    if (!handle->session_executor) handle->session_executor = ex;
    const auto settings = proxy::proxy_settings_from(args);
    if (settings.control_listen)
        asio::co_spawn(asio::make_strand(ex), run_ssh_native_control_listener(*settings.control_listen, handle),
                       asio::detached);
    auto acceptor = transport::bind_listener(ex, settings.listen, msg::bind_proxy_failed);
    listener_log()->info("{} listen={}", msg::proxy_listening, common::endpoint_text(settings.listen));
    const transport::ShutdownWait shutdown = [handle] { return handle->wait_for_shutdown(); };
    const transport::SpawnConnection spawn = [handle, tcp_target = args.tcp_target](
                                                 tcp::socket client, tcp::endpoint peer, asio::any_io_executor strand) {
        try {
            strand = place_ssh_native_client(*handle, client, strand);
        } catch (const std::exception& e) {
            listener_log()->debug("{} peer={} error={}", msg::client_failed, common::endpoint_text(peer),
                                  common::error_line(e));
            return;
        }
        asio::co_spawn(strand, serve_ssh_native_client(std::move(client), peer, tcp_target, handle), asio::detached);
    };
    // A client starts on the worker of the session it will most likely use; when its
    // CONNECT leases another, its open and relay move to that session's worker.
    co_await transport::accept_until_shutdown(acceptor, shutdown, spawn, transport::ConnectionPlacement::Listener);
    listener_log()->info("{}", msg::proxy_stopping);
    // No new clients; relays in progress continue until they end.
    acceptor.close();
    co_await handle->wait_for_idle();
}

asio::awaitable<void> run_ssh_native_proxy(records::ProxyArgs args) {
    auto handle = new_route_handle(args);
    co_await run_ssh_native_listener(std::move(args), std::move(handle));
}

}  // namespace kestovarn::native
