#include "transport/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/async.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/workers.hpp"
#include "transport/io_error.hpp"
#include "transport/tls_session.hpp"

namespace kestovarn::transport {

namespace ssl = asio::ssl;
using asio::ip::tcp;

class TlsClientConfig {
public:
    TlsClientConfig() : context(ssl::context::tls_client) {}
    mutable ssl::context context;  // OpenSSL contexts are safe to share once built
};

class TlsServerConfig {
public:
    TlsServerConfig() : context(ssl::context::tls_server) {}
    mutable ssl::context context;
    bool verifies_clients = false;
};

namespace {

constexpr std::uint64_t tls_shutdown_timeout_secs = 5;  // s

// Every message of the TLS transport, in one place.
constexpr std::string_view msg_need_remote_tls = "--remote-tls is required for tls-tcp transport";
constexpr std::string_view msg_need_remote_ca = "--remote-ca is required for tls-tcp transport";
constexpr std::string_view msg_client_pair = "--remote-client-cert and --remote-client-key must be used together";
constexpr std::string_view msg_add_root = "failed to add TLS root certificate";
constexpr std::string_view msg_client_auth = "failed to build TLS client auth config";
constexpr std::string_view msg_connect = "failed to connect remote TLS transport {}";
constexpr std::string_view label_connect = "remote TLS transport";
constexpr std::string_view msg_bad_name = "invalid --remote-name for TLS server name";
constexpr std::string_view label_handshake = "remote TLS handshake with {}";
constexpr std::string_view msg_timed_out = "{} timed out after {}s";
constexpr std::string_view msg_establish = "failed to establish remote TLS transport";
constexpr std::string_view msg_handshake_eof = "tls handshake eof";
constexpr std::string_view msg_need_cert = "--tls-cert is required with --tls-transport";
constexpr std::string_view msg_need_key = "--tls-key is required with --tls-transport";
constexpr std::string_view msg_server_config = "failed to build TLS server config";
constexpr std::string_view msg_add_client_root = "failed to add TLS client root certificate";
constexpr std::string_view msg_client_verifier = "failed to build TLS client certificate verifier";
constexpr std::string_view msg_mtls_config = "failed to build mTLS server config";
constexpr std::string_view msg_bind = "failed to bind node TLS transport listener";
constexpr std::string_view label_accept_handshake = "TLS handshake with {}";

// The oldest queued OpenSSL error as text (the queue is cleared).
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS library error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

[[noreturn]] void throw_openssl(std::string_view context) {
    common::throw_with_cause(std::string(context), openssl_error_text());
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr parse_certificate(const DerBytes& der) {
    const unsigned char* at = der.data();
    return X509Ptr(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
}

PkeyPtr parse_key(const PrivateKeyDer& key) {
    const unsigned char* at = key.der.data();
    const auto len = static_cast<long>(key.der.size());
    switch (key.kind) {
    case PrivateKeyDer::Kind::Pkcs1: return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &at, len));
    case PrivateKeyDer::Kind::Sec1: return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &at, len));
    case PrivateKeyDer::Kind::Pkcs8: break;
    }
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &at, len));
}

// Adds `roots` one by one, in order, to the context's own (empty) store.
void add_roots(SSL_CTX* ctx, const std::vector<DerBytes>& roots, std::string_view message) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : roots) {
        X509Ptr cert = parse_certificate(der);
        if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) throw_openssl(message);
    }
}

// The chain's first certificate with the key, the rest as its chain. Throws the
// OpenSSL error (no context).
void use_chain_and_key(SSL_CTX* ctx, const std::vector<DerBytes>& chain, const PrivateKeyDer& key) {
    if (chain.empty()) throw common::Error("no certificate in the chain");
    for (std::size_t i = 0; i < chain.size(); ++i) {
        X509Ptr cert = parse_certificate(chain[i]);
        if (!cert) throw common::Error(openssl_error_text());
        const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (ok != 1) throw common::Error(openssl_error_text());
    }
    PkeyPtr pkey = parse_key(key);
    if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        throw common::Error(openssl_error_text());
    }
}

class TlsPeerStream final : public PeerStreamImpl {
public:
    explicit TlsPeerStream(std::unique_ptr<detail::TlsSession> session) : session_(std::move(session)) {}
    TlsPeerStream(tcp::socket socket, ssl::context& context)
        : TlsPeerStream(std::make_unique<detail::TlsSession>(std::move(socket), context.native_handle())) {}

    detail::TlsSession& session() { return *session_; }

    asio::any_io_executor get_executor() override { return session_->socket().get_executor(); }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        auto [ec, n] = co_await session_->read_some(buffer);
        // A peer that closes without close_notify ends the stream like one that sends it:
        // frames are self-delimiting, so a cut inside one is still caught above.
        if (ec == ssl::error::stream_truncated) throw_io_error(asio::error::eof);
        if (ec) throw_io_error(ec);
        co_return n;
    }

    // Whole records from the buffers in order, several per socket write; a short first
    // buffer (a frame header) shares its record with what follows.
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await session_->write_some(buffers);
        if (ec) throw_io_error(ec);
        co_return n;
    }

    bool native_vectored_writes() const override { return true; }

    // A frame sealed and sent from the sender's thread while the link's writer waits.
    std::optional<WrittenNow> try_write_now(std::span<const asio::const_buffer> buffers) override {
        return session_->try_write_now(buffers);
    }

    // What a hand-over sealed but the socket did not take.
    asio::awaitable<void> flush() override {
        if (const auto ec = co_await session_->flush()) throw_io_error(ec);
    }

    // close_notify, then FIN. Call it once the link's reader is done: the TLS shutdown
    // reads the peer's close_notify on the same session.
    asio::awaitable<void> shutdown_write() override {
        auto shutdown = session_->shutdown();
        auto outcome = co_await common::with_deadline(std::move(shutdown), tls_shutdown_timeout_secs,
                                                      "TLS shutdown timed out");
        (void)outcome;  // a peer that closes first or never answers ends it the same
        boost::system::error_code ignored;
        session_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() noexcept override {
        boost::system::error_code ignored;
        session_->socket().close(ignored);
    }

private:
    std::unique_ptr<detail::TlsSession> session_;  // fixed in memory: its BIO points at it
};

std::shared_ptr<TlsClientConfig> client_config_with_roots(const std::vector<DerBytes>& roots) {
    auto config = std::make_shared<TlsClientConfig>();
    SSL_CTX* ctx = config->context.native_handle();
    add_roots(ctx, roots, msg_add_root);
    config->context.set_verify_mode(ssl::verify_peer);
    return config;
}

// Applies the server name to the session: SNI and host check for a DNS name, an IP
// check for an address literal.
void set_server_name(detail::TlsSession& stream, const std::string& name) {
    SSL* session = stream.native_handle();
    if (common::is_dns_name(name)) {
        SSL_set_tlsext_host_name(session, name.c_str());
        SSL_set1_host(session, name.c_str());
        return;
    }
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    if (ec || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), name.c_str()) != 1)
        common::throw_with_cause(std::string(msg_bad_name), "invalid dns name");
}

// The session's certificate callback: OpenSSL runs it on a client only when the server
// asked for a client certificate in the handshake.
int note_certificate_request(SSL*, void* requested) {
    *static_cast<bool*>(requested) = true;
    return 1;
}

// Runs `handshake` (an asio handshake awaitable) under a deadline; maps the failures.
asio::awaitable<void> client_tls_handshake(detail::TlsSession& stream, const tcp::endpoint& address,
                                           std::uint64_t secs) {
    const std::string label = fmt::format(fmt::runtime(label_handshake), common::endpoint_text(address));
    auto handshake = stream.handshake(detail::TlsSession::Role::Client);
    auto ec = co_await common::with_deadline(std::move(handshake), secs,
                                               fmt::format(fmt::runtime(msg_timed_out), label, secs));
    if (!ec) co_return;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
        common::throw_with_cause(std::string(msg_establish), msg_handshake_eof);
    common::throw_with_cause(std::string(msg_establish), IoError(ec));
}

}  // namespace

PeerStream detail::tls_peer_stream(std::unique_ptr<TlsSession> session) {
    return PeerStream(std::make_unique<TlsPeerStream>(std::move(session)));
}

std::shared_ptr<const TlsClientConfig> build_tls_client_config(std::vector<DerBytes> roots,
                                                               std::vector<DerBytes> chain, PrivateKeyDer key) {
    auto config = client_config_with_roots(roots);
    try {
        use_chain_and_key(config->context.native_handle(), chain, key);
    } catch (...) {
        common::rethrow_with_context(std::string(msg_client_auth));
    }
    return config;
}

asio::awaitable<PeerLink> connect_tls_transport(TlsClientSettings settings, std::string node_label) {
    // Configuration first: a bad setting never opens a connection.
    if (!settings.remote_tls) throw common::Error(std::string(msg_need_remote_tls));
    if (!settings.remote_ca) throw common::Error(std::string(msg_need_remote_ca));
    // The PEM files are read on the blocking pool, never on an io thread; the context is
    // built here, where the connection that uses it runs.
    std::vector<DerBytes> roots;
    std::optional<std::pair<std::vector<DerBytes>, PrivateKeyDer>> identity;
    co_await common::run_blocking([&] {
        roots = load_certificates_pem(*settings.remote_ca);
        if (settings.remote_client_cert.has_value() != settings.remote_client_key.has_value()) {
            throw common::Error(std::string(msg_client_pair));
        }
        if (settings.remote_client_cert)
            identity.emplace(load_certificates_pem(*settings.remote_client_cert),
                             load_private_key_pem(*settings.remote_client_key));
    });
    std::shared_ptr<const TlsClientConfig> config =
        identity ? build_tls_client_config(std::move(roots), std::move(identity->first), std::move(identity->second))
                 : client_config_with_roots(roots);

    const tcp::endpoint address = *settings.remote_tls;
    std::optional<tcp::socket> socket;
    try {
        std::string label(label_connect);
        socket.emplace(co_await connect_with_timeout(address, std::move(label), settings.connect_timeout_secs));
    } catch (...) {
        common::rethrow_with_context(fmt::format(fmt::runtime(msg_connect), common::endpoint_text(address)));
    }
    detail::set_nodelay(*socket);
    detail::set_keepalive(*socket);
    // The session gets a strand of its own: its reader and writer tasks run there.
    tcp::socket on_strand(common::sibling_strand(socket->get_executor()), address.protocol(), socket->release());

    auto impl = std::make_unique<TlsPeerStream>(std::move(on_strand), config->context);
    set_server_name(impl->session(), settings.remote_name);
    bool certificate_requested = false;
    SSL_set_cert_cb(impl->session().native_handle(), note_certificate_request, &certificate_requested);
    co_await client_tls_handshake(impl->session(), address, effective_connect_timeout_secs(settings.connect_timeout_secs));
    SSL_set_cert_cb(impl->session().native_handle(), nullptr, nullptr);

    PeerLink link{PeerStream(std::move(impl)), protocol::TransportProtocol::TlsTcp, {}, {}};
    // A node that asks for a client certificate takes it as the proof and reads no token
    // (one of an earlier version would read the token as its hello); any other node reads
    // the token inside the channel, whether or not a certificate is configured here.
    std::optional<std::string> token =
        certificate_requested ? std::nullopt : std::move(settings.remote_token);
    co_await client_peer_handshake(link.stream, std::move(node_label), protocol::TransportProtocol::TlsTcp,
                                   std::move(token));
    co_return link;
}

std::shared_ptr<const TlsServerConfig> build_tls_server_config(const TlsListenerSettings& settings) {
    if (!settings.tls_cert) throw common::Error(std::string(msg_need_cert));
    if (!settings.tls_key) throw common::Error(std::string(msg_need_key));
    const std::vector<DerBytes> chain = load_certificates_pem(*settings.tls_cert);
    const PrivateKeyDer key = load_private_key_pem(*settings.tls_key);

    auto config = std::make_shared<TlsServerConfig>();
    ssl::context& context = config->context;
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No session tickets: an unread ticket at the client's close makes the kernel reset
    // the connection and can cost the tail of the stream; resumption buys nothing here.
    SSL_CTX_set_num_tickets(ctx, 0);

    std::string_view build_message = msg_server_config;
    if (settings.tls_client_ca) {
        const std::vector<DerBytes> roots = load_certificates_pem(*settings.tls_client_ca);
        add_roots(ctx, roots, msg_add_client_root);
        for (const auto& der : roots) {
            X509Ptr cert = parse_certificate(der);
            if (!cert || SSL_CTX_add_client_CA(ctx, cert.get()) != 1) throw_openssl(msg_client_verifier);
        }
        context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        config->verifies_clients = true;
        build_message = msg_mtls_config;
    }
    try {
        use_chain_and_key(ctx, chain, key);
    } catch (...) {
        common::rethrow_with_context(std::string(build_message));
    }
    return config;
}

asio::awaitable<void> serve_tls_peer_connection(tcp::socket socket, tcp::endpoint peer,
                                                std::shared_ptr<const TlsServerConfig> config,
                                                std::shared_ptr<const HandshakeServer> server,
                                                PendingHandshakes::Slot slot) {
    try {
        auto impl = std::make_unique<TlsPeerStream>(std::move(socket), config->context);
        auto handshake = impl->session().handshake(detail::TlsSession::Role::Server);
        const std::string label = fmt::format(fmt::runtime(label_accept_handshake), common::endpoint_text(peer));
        auto ec = co_await common::with_deadline(
            std::move(handshake), tls_accept_handshake_timeout_secs,
            fmt::format(fmt::runtime(msg_timed_out), label, tls_accept_handshake_timeout_secs));
        if (ec) co_return;
        PeerStream stream(std::move(impl));
        // A client certificate, where demanded, proves the client; otherwise its token does.
        const Preamble preamble = config->verifies_clients ? Preamble::None : Preamble::InChannel;
        PeerLink link =
            co_await accept_peer_handshake(std::move(stream), peer, *server, protocol::tls_accepting_set, preamble);
        if (!slot.release()) co_return;  // closed to make room for a newer one
        co_await server->serve(std::move(link), peer);
    } catch (...) {
        // The connection closes; the peer learns why from the TLS alert or the welcome.
    }
}

asio::awaitable<void> run_tls_transport_listener(tcp::endpoint address, TlsListenerSettings settings,
                                                 TcpListenerContext context) {
    std::shared_ptr<const TlsServerConfig> config = build_tls_server_config(settings);
    tcp::acceptor acceptor = bind_listener(co_await asio::this_coro::executor, address, msg_bind);
    if (context.listening) context.listening();
    auto pending = PendingHandshakes::make("node TLS transport listener " + common::endpoint_text(address));
    const SpawnConnection spawn = [config, handshake = context.handshake, pending](
                                      tcp::socket socket, tcp::endpoint peer, asio::any_io_executor strand) {
        auto slot = pending->try_enter(socket, peer);
        if (!slot) return;  // the socket closes here
        detail::set_keepalive(socket);
        asio::co_spawn(strand, serve_tls_peer_connection(std::move(socket), peer, config, handshake, std::move(*slot)),
                       asio::detached);
    };
    co_await accept_until_shutdown(acceptor, context.shutdown, spawn);
}

}  // namespace kestovarn::transport
