#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "config/endpoint.hpp"
#include "daemon/daemon.hpp"
#include "daemon/messages.hpp"
#include "native/quic_node.hpp"
#include "proxy/entry.hpp"
#include "remote/serve_loop.hpp"
#include "transport/tcp.hpp"
#include "transport/tls.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

const auto& log() { return common::logger_once<"kestovarn::node_daemon">(); }

// The token is read per connection, so a rotated token applies to the next peer.
asio::awaitable<std::optional<std::string>> current_token(StatePtr state) { co_return state->token(); }

asio::awaitable<void> serve_framed_link(StatePtr state, transport::PeerLink link, tcp::endpoint peer) {
    try {
        co_await remote::serve_node_transport_frames(peer, state->transports, std::move(link.stream));
    } catch (const std::exception& e) {
        log()->debug("{}", e.what());
    }
}

std::shared_ptr<const transport::HandshakeServer> handshake_server(StatePtr state) {
    auto server = std::make_shared<transport::HandshakeServer>();
    server->node = state->name;
    server->token = [state] { return current_token(state); };
    server->serve = [state](transport::PeerLink link, tcp::endpoint peer) {
        return serve_framed_link(state, std::move(link), peer);
    };
    return server;
}

// Marks the listener `flag` names as bound, for the start line and the status.
std::function<void()> mark_listening(StatePtr state, std::atomic<bool> NodeDaemonState::*flag) {
    return [state, flag] {
        ((*state).*flag).store(true);
        state->listeners_notify.notify_all();
    };
}

transport::TcpListenerContext listener_context(StatePtr state, std::atomic<bool> NodeDaemonState::*listening) {
    return {handshake_server(state), [state] { return wait_for_daemon_shutdown(state); },
            mark_listening(state, listening)};
}

}  // namespace

asio::awaitable<void> run_daemon_tcp_listener(StatePtr state) {
    const auto address = config::tcp_endpoint_of(*state->transport_listen);
    // Without a token a reachable plain TCP listener would be an open egress relay.
    if (!state->token() && !address.address().is_loopback())
        throw common::Error(std::string(msg::tcp_transport_needs_token));
    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    auto context = listener_context(state, &NodeDaemonState::transport_listening);
    co_await transport::run_tcp_transport_listener(address, std::move(context));
}

asio::awaitable<void> run_daemon_tls_listener(StatePtr state) {
    const auto address = config::tcp_endpoint_of(*state->tls_transport_listen);
    // A client proves itself by a certificate the node trusts or by the token; with
    // neither to check, a reachable listener would be an open egress relay.
    if (!state->token() && !state->tls_client_ca && !address.address().is_loopback())
        throw common::Error(std::string(msg::tls_transport_needs_proof));
    transport::TlsListenerSettings settings{state->tls_cert, state->tls_key, state->tls_client_ca};
    auto context = listener_context(state, &NodeDaemonState::tls_transport_listening);
    co_await transport::run_tls_transport_listener(address, std::move(settings), std::move(context));
}

transport::quic::QuicConnectionHandler quic_peer_handler(StatePtr state) {
    auto service = std::make_shared<native::QuicPeerService>();
    service->node = state->name;
    service->token = [state] { return current_token(state); };
    service->counters = state->transports;
    service->shutdown = [state] { return wait_for_daemon_shutdown(state); };
    return native::quic_peer_connection_handler(std::move(service));
}

asio::awaitable<void> run_daemon_quic_listener(StatePtr state, transport::quic::QuicConnectionHandler handler) {
    const auto tcp_address = config::tcp_endpoint_of(*state->quic_transport_listen);
    // QUIC clients present no certificate: the token is the only proof a peer can give.
    if (!state->token() && !tcp_address.address().is_loopback())
        throw common::Error(std::string(msg::quic_transport_needs_token));
    const transport::quic::udp::endpoint address(tcp_address.address(), tcp_address.port());
    transport::quic::QuicListenerSettings settings{state->tls_cert, state->tls_key, state->quic_options};
    // Named, not a temporary: g++ 12 destroys an aggregate temporary of a co_await twice.
    transport::quic::QuicListenerContext context{std::move(handler), [state] { return wait_for_daemon_shutdown(state); },
                                                 mark_listening(state, &NodeDaemonState::quic_transport_listening)};
    co_await transport::quic::run_quic_transport_listener(address, std::move(settings), std::move(context));
}

}  // namespace kestovarn::daemon
