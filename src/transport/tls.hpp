// TLS peer links (frames over TLS over TCP; OpenSSL contexts through asio::ssl, sessions
// of transport/tls_session.hpp): the client configuration with exactly the configured
// roots, the "tls-tcp" client, and the node's TLS listener with optional mandatory client
// certificates. A client proves itself with a client certificate the listener demands,
// or else with the token preamble sent as the first bytes inside TLS. A TLS PeerStream
// lives on its own strand: spawn the link's reader and writer on
// link.stream.get_executor(). Its shutdown_write sends close_notify and
// waits (at most 5 s) for the peer's: call it once the link's reader has finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/handshake_io.hpp"
#include "transport/peer_stream.hpp"
#include "transport/pem.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::transport {

// The listener bounds each TLS handshake; the client uses its connect time-out.
inline constexpr std::uint64_t tls_accept_handshake_timeout_secs = 10;  // s

// Immutable, shared by every connection made with it.
class TlsClientConfig;
class TlsServerConfig;

// Roots: exactly `roots`; client authentication with `chain` and `key`.
// Throws "failed to add TLS root certificate" / "failed to build TLS client auth config".
std::shared_ptr<const TlsClientConfig> build_tls_client_config(std::vector<DerBytes> roots,
                                                               std::vector<DerBytes> chain, PrivateKeyDer key);

// The route settings the TLS client reads.
struct TlsClientSettings {
    std::optional<asio::ip::tcp::endpoint> remote_tls;
    std::optional<std::filesystem::path> remote_ca;
    std::string remote_name = "localhost";
    std::optional<std::filesystem::path> remote_client_cert;
    std::optional<std::filesystem::path> remote_client_key;
    std::uint64_t connect_timeout_secs = 30;  // s, TCP connect and TLS handshake each
    // Sent inside the TLS channel when no client certificate is presented.
    std::optional<std::string> remote_token;
};

// Configure, connect, TLS handshake, token preamble inside it (without a client
// certificate), KVN1 handshake offering "tls-tcp"; one attempt.
asio::awaitable<PeerLink> connect_tls_transport(TlsClientSettings settings, std::string node_label);

// What the node's TLS listener reads of the daemon's settings.
struct TlsListenerSettings {
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::optional<std::filesystem::path> tls_client_ca;
};

// Loads and checks everything (the messages of the listener) before any port opens.
std::shared_ptr<const TlsServerConfig> build_tls_server_config(const TlsListenerSettings& settings);

// One accepted connection: TLS handshake (bounded), the token preamble inside TLS unless
// client certificates are demanded, KVN1 handshake accepting "tls-tcp", then the
// server's serve function; `slot` is given back once both handshakes are done. Errors
// end it silently.
asio::awaitable<void> serve_tls_peer_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                std::shared_ptr<const TlsServerConfig> config,
                                                std::shared_ptr<const HandshakeServer> server,
                                                PendingHandshakes::Slot slot = {});

// Builds the configuration, binds ("failed to bind node TLS transport listener {}"),
// accepts until shutdown. Whether a listener that can authenticate nobody may run is
// its owner's decision (the daemon refuses one on a reachable address).
asio::awaitable<void> run_tls_transport_listener(asio::ip::tcp::endpoint address, TlsListenerSettings settings,
                                                 TcpListenerContext context);

namespace detail {
class TlsSession;
// A session whose TLS handshake is done as the stream of a link, as the client and the
// listener make it.
PeerStream tls_peer_stream(std::unique_ptr<TlsSession> session);
}  // namespace detail

}  // namespace kestovarn::transport
