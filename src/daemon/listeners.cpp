#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/endpoint.hpp"
#include "daemon/daemon.hpp"
#include "proxy/entry.hpp"
#include "remote/serve_loop.hpp"
#include "transport/tcp.hpp"
#include "transport/tls.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

const auto& log() {
    static const auto logger = common::logger("kestovarn::node_daemon");
    return logger;
}

// The token is read per connection, so a rotated token applies to the next peer.
asio::awaitable<std::optional<std::string>> current_token(StatePtr state) { co_return state->token(); }

asio::awaitable<void> serve_framed_link(StatePtr state, transport::PeerLink link, tcp::endpoint peer) {
    if (link.protocol == protocol::TransportProtocol::QuicNative) {
        log()->warn("node QUIC peer asked for the quic-native plane, which this build does not serve peer={}",
                    transport::endpoint_text(peer));
        co_return;
    }
    try {
        co_await remote::serve_node_transport_frames(peer, state->transports, std::move(link.stream));
    } catch (const std::exception& e) {
        log()->debug("{}", e.what());
    }
}

std::shared_ptr<const transport::HandshakeServer> handshake_server(StatePtr state, bool with_token) {
    auto server = std::make_shared<transport::HandshakeServer>();
    server->node = state->name;
    if (with_token) server->token = [state] { return current_token(state); };
    server->serve = [state](transport::PeerLink link, tcp::endpoint peer) {
        return serve_framed_link(state, std::move(link), peer);
    };
    return server;
}

transport::TcpListenerContext listener_context(StatePtr state, bool with_token) {
    return {handshake_server(state, with_token), [state] { return wait_for_daemon_shutdown(state); }};
}

// A daemon that shuts down closes its QUIC connections (the endpoint outlives the
// listener for as long as any connection holds it).
asio::awaitable<void> serve_framed_quic(StatePtr state, transport::quic::udp::endpoint remote,
                                        transport::quic::QuicConnection connection) {
    auto server = handshake_server(state, false);
    const auto handle = connection;
    auto ended = co_await (transport::quic::serve_quic_framed_connection(remote, std::move(connection), std::move(server)) ||
                           wait_for_daemon_shutdown(state));
    if (ended.index() == 1) handle.close();
}

}  // namespace

asio::awaitable<void> run_daemon_tcp_listener(StatePtr state) {
    const auto address = config::tcp_endpoint_of(*state->transport_listen);
    // Without a token a reachable plain TCP listener would be an open egress relay.
    if (!state->token() && !address.address().is_loopback())
        throw common::Error("the framed TCP transport requires a shared token (--token)");
    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    auto context = listener_context(state, true);
    co_await transport::run_tcp_transport_listener(address, std::move(context));
}

asio::awaitable<void> run_daemon_tls_listener(StatePtr state) {
    const auto address = config::tcp_endpoint_of(*state->tls_transport_listen);
    transport::TlsListenerSettings settings{state->tls_cert, state->tls_key, state->tls_client_ca};
    auto context = listener_context(state, false);
    co_await transport::run_tls_transport_listener(address, std::move(settings), std::move(context));
}

transport::quic::QuicConnectionHandler framed_quic_handler(StatePtr state) {
    return [state](transport::quic::udp::endpoint remote, transport::quic::QuicConnection connection) {
        return serve_framed_quic(state, remote, std::move(connection));
    };
}

asio::awaitable<void> run_daemon_quic_listener(StatePtr state, transport::quic::QuicConnectionHandler handler) {
    const auto tcp_address = config::tcp_endpoint_of(*state->quic_transport_listen);
    const transport::quic::udp::endpoint address(tcp_address.address(), tcp_address.port());
    transport::quic::QuicListenerSettings settings{state->tls_cert, state->tls_key, state->quic_options};
    transport::quic::QuicListenerContext context{std::move(handler),
                                                 [state] { return wait_for_daemon_shutdown(state); }};
    co_await transport::quic::run_quic_transport_listener(address, std::move(settings), std::move(context));
}

}  // namespace kestovarn::daemon
