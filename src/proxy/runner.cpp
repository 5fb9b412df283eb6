// The controller entry and the framed-bridge proxy listener.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "proxy/control.hpp"
#include "proxy/controller.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/front.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

const auto& log() { return common::logger_once<"kestovarn::controller::runner">(); }

asio::awaitable<void> handle_proxy_client(tcp::socket client, tcp::endpoint peer,
                                          std::shared_ptr<ControllerState> state,
                                          std::optional<FixedTarget> target) {
    try {
        if (target) {
            TunnelRequest request{std::move(client), peer, target->host, target->port, {},
                                  std::move(state), ReplyStyle::None, false};
            co_await connect_via_bridge(std::move(request));
        } else {
            co_await serve_proxy_client(std::move(client), peer, std::move(state));
        }
    } catch (const std::exception& e) {
        log()->debug("SOCKS client failed peer={} error={}", common::endpoint_text(peer), common::error_line(e));
    }
}

asio::awaitable<void> serve_listener(tcp::acceptor& acceptor, std::shared_ptr<ControllerState> state) {
    const transport::ShutdownWait shutdown = [state] { return wait_for_shutdown(state); };
    const transport::SpawnConnection spawn = [state](tcp::socket client, tcp::endpoint peer,
                                                     asio::any_io_executor strand) {
        asio::co_spawn(strand, handle_proxy_client(std::move(client), peer, state, state->settings.tcp_target),
                       asio::detached);
    };
    // A client's greeting, request and open run where it was accepted; its relay then
    // moves to the next worker in turn (connect_via_bridge, the UDP association).
    co_await transport::accept_until_shutdown(acceptor, shutdown, spawn, transport::ConnectionPlacement::Listener);
    log()->info("shutdown requested; stopping SOCKS listener");
}

}  // namespace

asio::awaitable<void> run_bridge_proxy_listener(std::shared_ptr<ControllerState> state,
                                                std::shared_ptr<const BridgeTransports> transports) {
    auto ex = co_await asio::this_coro::executor;
    const ProxySettings& s = state->settings;
    if (s.remote_transport == config::TransportMode::Auto || s.remote_transport == config::TransportMode::Exec)
        log()->warn("proxy may use a temporary SSH exec helper; for production prefer `kestovarn daemon install "
                    "--scope system --elevate` locally and `kestovarn up ...` for daemon-owned sessions");
    start_bridge_pool(ex, state, transports);

    // The pool and the control listener live beside this listener; when it fails they
    // are told to stop too, so a failed controller leaves nothing running.
    std::exception_ptr failure;
    try {
        if (s.no_reconnect) co_await wait_for_initial_bridge(state, s.connect_timeout_secs);
        if (s.control_listen)
            asio::co_spawn(asio::make_strand(ex), run_control_endpoint(*s.control_listen, state), asio::detached);
        tcp::acceptor acceptor = transport::bind_listener(ex, s.listen, "failed to bind SOCKS listener");
        log()->info("SOCKS5H proxy listening listen={}", common::endpoint_text(s.listen));
        co_await serve_listener(acceptor, state);
        std::optional<std::string> ended;
        {
            std::lock_guard lock(state->texts_mutex);
            if (state->exited_slots.load() >= state->pool_size) ended = state->bridges_ended_error;
        }
        if (ended) throw common::Error(*ended);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        request_shutdown(*state);
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> run_proxy_controller(ProxySettings settings, BridgeTransports transports) {
    auto state = new_controller_state(settings);
    co_await run_bridge_proxy_listener(std::move(state),
                                       std::make_shared<const BridgeTransports>(std::move(transports)));
}

}  // namespace kestovarn::proxy
