/*
 * Turns a bound QUIC endpoint into running peer connections. The accept loop races each accept
 * against the shutdown wait and starts one detached coroutine per incoming connection on that
 * connection's own executor, so a slow handshake does not hold up the next accept. That coroutine
 * waits for the handshake and only then moves the connection into the shared handler. A handler
 * that serves frames only can use the framed function, which takes the peer's first stream and
 * passes it to the same handshake code as other transports.
 */
#include "transport/quic/listener.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "transport/io_error.hpp"
#include "transport/pem.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/messages.hpp"

namespace kestovarn::transport::quic {

namespace {

using namespace asio::experimental::awaitable_operators;

// Namespace scope gives the array static storage, so it outlives each suspension of the handshake
// it is passed to.
constexpr std::array accepted_protocols = {protocol::TransportProtocol::QuicNative, protocol::TransportProtocol::Quic};

QuicServerEndpoint bind_listener(const asio::any_io_executor& executor, const udp::endpoint& address,
                                 QuicServerConfig config) {
    // The inner try turns a system_error into an IoError; the outer one then adds the bind_failed
    // class and the address to that or to another exception. No return follows the outer handler,
    // so the rethrow must not come back.
    try {
        try {
            return QuicServerEndpoint::bind(executor, address, std::move(config),
                                            fmt::format(msg::listener_name, common::endpoint_text(address)));
        } catch (const boost::system::system_error& e) {
            throw IoError(e.code());
        }
    } catch (...) {
        common::rethrow_with_class(common::FailureClass::bind_failed,
                                   fmt::format(msg::bind_listener, common::endpoint_text(address)));
    }
}

}  // namespace

asio::awaitable<void> run_quic_transport_listener(udp::endpoint address, QuicListenerSettings settings,
                                                  QuicListenerContext context) {
    // With both paths missing, the certificate is the one reported.
    if (!settings.tls_cert) throw common::Error(msg::cert_required);
    if (!settings.tls_key) throw common::Error(msg::key_required);
    const auto chain = load_certificates_pem(*settings.tls_cert);
    const auto key = load_private_key_pem(*settings.tls_key);
    auto config = build_quic_server_config(chain, key, settings.options);
    auto endpoint = bind_listener(co_await asio::this_coro::executor, address, std::move(config));
    if (context.listening) context.listening();
    // One const handler is shared by the connection tasks. They are detached and may outlive this
    // coroutine, so each holds a reference of its own.
    const auto handler = std::make_shared<const QuicConnectionHandler>(std::move(context.handler));
    for (;;) {
        // Index 0 is the accept, index 1 the shutdown. The shutdown wait is created anew each
        // round, so the callable must bear repeated calls.
        auto next = co_await (endpoint.accept() || context.shutdown());
        if (next.index() == 1) break;  // shutdown: established connections keep the endpoint
        auto& incoming = std::get<0>(next);
        if (!incoming) break;  // the endpoint closed
        // Taken before the move below, which leaves the connection handle empty.
        auto executor = incoming->get_executor();
        asio::co_spawn(executor, serve_quic_incoming_connection(std::move(*incoming), handler), asio::detached);
    }
    endpoint.stop_accepting();
}

asio::awaitable<void> serve_quic_incoming_connection(QuicConnection incoming,
                                                     std::shared_ptr<const QuicConnectionHandler> handler) {
    // Read before the handle is moved away; the failure log and the handler both need it.
    const auto remote = incoming.remote_address();
    try {
        // This passes a copy of the handle, so the connection stays held here for the handler.
        co_await wait_established(incoming);
    } catch (const std::exception& e) {
        common::logger("kestovarn::quic")
            ->debug("QUIC handshake with {} failed: {}", common::endpoint_text(remote), common::error_line(e));
        co_return;
    }
    try {
        co_await (*handler)(remote, std::move(incoming));
    } catch (const std::exception&) {
        // The handler reports its own failures.
    }
}

asio::awaitable<QuicBiStream> accept_quic_bidi_stream(const QuicConnection& connection) {
    return accept_bidi_stream(connection);
}

asio::awaitable<void> serve_quic_framed_connection(udp::endpoint remote, QuicConnection connection,
                                                   std::shared_ptr<const HandshakeServer> server) {
    // Bounded like the token preamble on TCP: an idle peer must not hold its connection.
    auto first = accept_quic_bidi_stream(connection);
    auto stream = co_await common::with_deadline(
        std::move(first), first_stream_timeout_secs,
        fmt::format(fmt::runtime(msg::timed_out_secs), msg::first_stream_label, first_stream_timeout_secs));
    // The first stream becomes the whole link. The connection parameter stays in this coroutine's
    // frame until serving ends.
    PeerStream peer(std::make_unique<QuicBiStream>(std::move(stream)));
    co_await serve_peer_handshake(std::move(peer), asio::ip::tcp::endpoint(remote.address(), remote.port()),
                                  std::move(server), accepted_protocols, Preamble::InChannel);
}

}  // namespace kestovarn::transport::quic
