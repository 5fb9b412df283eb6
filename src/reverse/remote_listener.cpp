#include "reverse/remote_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "config/endpoint.hpp"
#include "proxy/bridge.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/front.hpp"
#include "remote/stdio_stream.hpp"
#include "reverse/messages.hpp"
#include "transport/frame_io.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::reverse {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto& log() { return common::logger_once<"kestovarn::reverse">(); }

// One route state with its single slot holding the already connected stdio bridge.
std::shared_ptr<proxy::ControllerState> stdio_route_state(std::shared_ptr<proxy::RemoteBridge> bridge) {
    proxy::ProxySettings settings;
    settings.remote_transport = config::TransportMode::Exec;
    settings.transport_pool_size = 1;
    auto state = proxy::new_controller_state(settings);
    proxy::update_slot(*state, 0, [](proxy::BridgeSlot& r) {
        r.connected = true;
        r.selected_protocol = std::string(msg::bridge_label);
        r.last_successful_protocol = std::string(msg::bridge_label);
        r.last_event = std::string(msg::bridge_connected);
        r.last_connected_at = proxy::Clock::now();
    });
    proxy::publish_bridge(*state, 0, std::move(bridge));
    return state;
}

asio::awaitable<void> serve_reverse_socks_client(tcp::socket client, tcp::endpoint peer,
                                                 std::shared_ptr<proxy::ControllerState> state) {
    try {
        co_await proxy::serve_proxy_client(std::move(client), peer, std::move(state));
    } catch (const std::exception& e) {
        log()->debug("{} peer={} error={}", msg::client_failed_log, fmt::format("{}:{}", peer.address().to_string(),
                                                                                 peer.port()),
                     common::error_line(e));
    }
}

}  // namespace

asio::awaitable<void> run_reverse_socks_listener(config::SocketAddr listen, transport::PeerStream stream) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    std::exception_ptr unbound;
    try {
        acceptor = transport::bind_listener(ex, config::tcp_endpoint_of(listen), msg::bind_failed);
    } catch (...) {
        unbound = std::current_exception();
    }
    if (unbound) {
        // Told over the link itself: this side's standard error may reach nobody, and a
        // port another user holds is found here on every host, with or without ss.
        const protocol::PeerFrame told(protocol::Log{common::error_line(unbound)});
        try {
            transport::FrameWriteScratch scratch;
            co_await transport::write_frame(told, stream, scratch);
            co_await stream.flush();
        } catch (const std::exception&) {
            // The link is gone as well; the bind error below is what ends this side.
        }
        std::rethrow_exception(unbound);
    }
    auto started = proxy::start_remote_bridge(std::move(stream));
    auto state = stdio_route_state(started.bridge);
    log()->info("{} addr={}", msg::listener_ready_log, listen.to_string());
    started.bridge->frame_tx.try_push(protocol::PeerFrame(protocol::Log{fmt::format(msg::listener_ready_frame,
                                                                                     listen.to_string())}));

    auto ended = started.ended;
    const transport::ShutdownWait link_ended = [ended] { return ended->wait(); };
    const transport::SpawnConnection spawn = [state](tcp::socket client, tcp::endpoint peer,
                                                     asio::any_io_executor strand) {
        asio::co_spawn(strand, serve_reverse_socks_client(std::move(client), peer, state), asio::detached);
    };
    co_await transport::accept_until_shutdown(acceptor, link_ended, spawn);
}

asio::awaitable<void> run_remote_reverse_socks(config::SocketAddr listen) {
    auto ex = co_await asio::this_coro::executor;
    co_await run_reverse_socks_listener(listen, remote::make_stdio_peer_stream(asio::make_strand(ex)));
}

}  // namespace kestovarn::reverse
