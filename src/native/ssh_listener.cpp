#include "native/ssh_listener.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "native/control.hpp"
#include "native/ssh_messages.hpp"
#include "native/ssh_status.hpp"
#include "native/ssh_tunnel.hpp"
#include "proxy/entry.hpp"
#include "proxy/front.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto& listener_log() { return common::logger_once<"kestovarn::ssh_native::listener">(); }
const auto& control_log() { return common::logger_once<"kestovarn::ssh_native::control">(); }

asio::awaitable<void> tunnel_to(tcp::socket client, tcp::endpoint peer, proxy::ClientConnect connect,
                                std::shared_ptr<SshNativeRouteHandle> handle) {
    auto request = proxy::tunnel_request(std::move(client), peer, std::move(connect), {});
    co_await connect_via_ssh_native(std::move(request), std::move(handle));
}

asio::awaitable<void> serve_client_steps(tcp::socket client, tcp::endpoint peer,
                                         std::optional<proxy::FixedTarget> tcp_target,
                                         std::shared_ptr<SshNativeRouteHandle> handle) {
    auto connect = co_await proxy::read_client_connect(client, msg::only_connect, std::move(tcp_target));
    co_await tunnel_to(std::move(client), peer, std::move(connect), std::move(handle));
}

asio::awaitable<void> serve_ssh_native_client(tcp::socket client, tcp::endpoint peer,
                                              std::optional<proxy::FixedTarget> tcp_target,
                                              std::shared_ptr<SshNativeRouteHandle> handle) {
    try {
        co_await serve_client_steps(std::move(client), peer, std::move(tcp_target), std::move(handle));
    } catch (const std::exception& e) {
        listener_log()->debug("{} peer={} error={}", msg::client_failed, common::endpoint_text(peer),
                                common::error_line(e));
    }
}

}  // namespace

std::string ssh_native_control_answer(std::string_view line, SshNativeRouteHandle& handle) {
    const ControlledRoute route{[&handle] { return ssh_native_status_json(handle); },
                                [&handle] { handle.request_shutdown(); }, {}};
    return control_answer(line, route);
}

asio::awaitable<void> run_ssh_native_control_listener(tcp::endpoint address,
                                                      std::shared_ptr<SshNativeRouteHandle> handle) {
    ControlEndpoint endpoint{msg::control_not_loopback, msg::bind_control_failed, msg::control_ready,
                             msg::control_failed,       msg::control_stopped,     control_log(),
                             listener_log()};
    ControlledRoute route{[handle] { return ssh_native_status_json(*handle); }, [handle] { handle->request_shutdown(); },
                          [handle] { return handle->wait_for_shutdown(); }};
    co_await run_control_endpoint(address, std::move(endpoint), std::move(route));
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
    const transport::SpawnConnection spawn = [handle, tcp_target = settings.tcp_target](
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

asio::awaitable<void> run_ssh_native_proxy(records::ProxyArgs args, std::shared_ptr<NativePlaneView> view) {
    auto handle = new_route_handle(args);
    if (view) view->show(handle);
    const ShownPlane shown(std::move(view));
    co_await run_ssh_native_listener(std::move(args), std::move(handle));
}

}  // namespace kestovarn::native
