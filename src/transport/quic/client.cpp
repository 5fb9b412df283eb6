/*
 * Opens outgoing QUIC connections, either step by step or as a finished peer link.
 * create_quic_client_endpoint and open_quic_bidi_stream return a bare connection and a bare
 * stream, with no KVN1 handshake. connect_quic_transport goes the whole way: it checks the
 * settings, loads the CA roots, binds an endpoint, connects, opens one stream and runs the
 * handshake on it. Waits for the connection and the stream go through `bounded`, which gives each
 * its own deadline and error text.
 */
#include "transport/quic/client.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/workers.hpp"
#include "transport/handshake_io.hpp"
#include "transport/io_error.hpp"
#include "transport/pem.hpp"
#include "transport/quic/listener.hpp"
#include "transport/quic/messages.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::transport::quic {

namespace {

// The cast drops fractions of a millisecond, so 0.9 ms becomes 0; the minimum then applies to
// that, as it does to zero or negative input.
std::chrono::milliseconds floor_timeout(std::chrono::nanoseconds timeout) {
    return std::max(min_quic_timeout, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

// Takes its parameters by value because the coroutine first runs when awaited, after `bounded` has
// returned and its own parameters are gone.
template <class T>
asio::awaitable<T> within_context(asio::awaitable<T> op, std::string context) {
    try {
        co_return co_await std::move(op);
    } catch (...) {
        common::rethrow_with_context(std::move(context));
    }
}

// `op` within `timeout`; `timeout_message` when the time passes first, else `context`
// over op's error.
template <class T>
asio::awaitable<T> bounded(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout,
                           std::string timeout_message, std::string context) {
    // The context is added inside the deadline, so it marks errors of `op` while the time-out
    // message stands alone.
    return common::with_deadline(within_context(std::move(op), std::move(context)), timeout,
                                 std::move(timeout_message));
}

QuicClientEndpoint bind_client_endpoint(const asio::any_io_executor& executor) {
    try {
        // Two nested blocks are needed: an exception thrown in a handler is not caught by the
        // other handlers of the same try, so the converted IoError needs an outer one to gain its
        // context.
        try {
            return QuicClientEndpoint::bind(executor);
        } catch (const boost::system::system_error& e) {
            throw IoError(e.code());
        }
    } catch (...) {
        common::rethrow_with_context(msg::create_endpoint);
    }
}

// Covers only what connect throws at once; whether the peer answers is learned later, from
// wait_established.
QuicConnection start_connect(QuicClientEndpoint& endpoint, const QuicClientConfig& config, const udp::endpoint& remote,
                             const std::string& server_name) {
    try {
        return endpoint.connect(config, remote, server_name);
    } catch (...) {
        common::rethrow_with_context(msg::connect_request);
    }
}

}  // namespace

asio::awaitable<QuicClientConnection> create_quic_client_endpoint(std::vector<Der> roots, std::string label,
                                                                  std::chrono::nanoseconds timeout,
                                                                  udp::endpoint remote, std::string server_name,
                                                                  common::QuicTransportOptions options) {
    const auto limit = floor_timeout(timeout);
    // A worker of its own: a pool's connections run in parallel rather than on the caller's.
    auto endpoint = bind_client_endpoint(common::spread_strand(co_await asio::this_coro::executor));
    const auto config = build_quic_client_config(roots, options);
    auto connection = start_connect(endpoint, config, remote, server_name);
    // The message shows the limit in force, so a timeout raised by floor_timeout is reported with
    // the raised value.
    co_await bounded(wait_established(connection), limit, fmt::format(msg::timed_out_ms, label, limit.count()),
                     fmt::format(msg::failed_to, label));
    // The endpoint goes back together with its connection; left as a local, it would be destroyed
    // on return.
    co_return QuicClientConnection{std::move(connection), std::move(endpoint)};
}

// `connection` is held by reference, so the caller must keep it alive until the returned awaitable
// has finished.
asio::awaitable<QuicBiStream> open_quic_bidi_stream(std::chrono::nanoseconds timeout, const QuicConnection& connection,
                                                    std::string label) {
    const auto limit = floor_timeout(timeout);
    co_return co_await bounded(open_bidi_stream(connection), limit,
                               fmt::format(msg::timed_out_ms, label, limit.count()),
                               fmt::format(msg::failed_to, label));
}

asio::awaitable<PeerLink> connect_quic_transport(QuicClientSettings settings, std::string node_label) {
    // Settings are checked before any file is read or socket bound. A client certificate or a key
    // alone is enough to be refused.
    if (!settings.remote_quic) throw common::Error(msg::remote_quic_required);
    if (!settings.remote_ca) throw common::Error(msg::remote_ca_required);
    if (settings.remote_client_cert || settings.remote_client_key) throw common::Error(msg::no_mtls);
    const auto roots = load_certificates_pem(*settings.remote_ca);
    const auto remote = *settings.remote_quic;
    const auto remote_text = common::endpoint_text(remote);
    const auto secs = effective_connect_timeout_secs(settings.connect_timeout_secs);

    auto endpoint = bind_client_endpoint(co_await asio::this_coro::executor);
    const auto config = build_quic_client_config(roots, settings.quic);
    auto connection = start_connect(endpoint, config, remote, settings.remote_name);
    co_await bounded(wait_established(connection), common::deadline_duration(secs),
                     fmt::format(msg::remote_timed_out, remote_text, secs),
                     fmt::format(msg::connect_remote, remote_text));
    // The stream gets the full time again, not what connecting left over: with 10 s, the two waits
    // together may last nearly 20 s before the handshake begins.
    auto stream = co_await bounded(
        open_bidi_stream(connection), common::deadline_duration(secs),
        fmt::format(msg::timed_out_secs, fmt::format(msg::open_stream_label, remote_text), secs), msg::open_stream);
    // `endpoint` is local and ends with this function, while the stream lives on in the link, so
    // the stream takes the keep-alive along. This must come before the move below, since
    // PeerStream does not offer hold_endpoint.
    stream.hold_endpoint(endpoint.keep_alive());
    PeerLink link{
        PeerStream(std::make_unique<QuicBiStream>(std::move(stream))), protocol::TransportProtocol::Quic, {}, {}};
    // If the handshake throws, `link` is destroyed and its PeerStream closes the stream. The
    // returned welcome is not needed here.
    co_await client_peer_handshake(link.stream, std::move(node_label), protocol::TransportProtocol::Quic,
                                   std::move(settings.remote_token));
    co_return link;
}

}  // namespace kestovarn::transport::quic
