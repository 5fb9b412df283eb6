#include "transport/quic/config.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "common/error.hpp"
#include "transport/quic/messages.hpp"
#include "transport/quic/gnutls_glue.hpp"

namespace kestovarn::transport::quic {

TlsCredentials::TlsCredentials() {
    if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) {
        throw common::Error(gnutls_error_text(rc));
    }
}

TlsCredentials::~TlsCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
}

std::string gnutls_error_text(int code) { return gnutls_strerror(code); }

namespace {

gnutls_datum_t datum_of(std::span<const std::uint8_t> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

[[noreturn]] void throw_tls(int rc, const char* context) { common::throw_with_cause(context, gnutls_error_text(rc)); }

// Owns the parsed chain and key until GnuTLS has copied them into the credentials.
struct ParsedChain {
    std::vector<gnutls_x509_crt_t> certs;
    gnutls_x509_privkey_t key = nullptr;
    ~ParsedChain() {
        for (auto* c : certs) gnutls_x509_crt_deinit(c);
        if (key) gnutls_x509_privkey_deinit(key);
    }
};

}  // namespace

std::shared_ptr<const TransportSettings> apply_quic_transport_options(const common::QuicTransportOptions& options) {
    const auto valid = common::validate_quic_transport_options(options);
    auto settings = std::make_shared<TransportSettings>();
    settings->max_idle_timeout_ms = valid.idle_timeout_secs * 1000;
    settings->keep_alive_interval_secs = valid.keep_alive_interval_secs;
    settings->max_bidi_streams = valid.max_bidi_streams;
    settings->stream_receive_window = valid.stream_receive_window;
    settings->receive_window = valid.receive_window;
    return settings;
}

QuicClientConfig build_quic_client_config(std::span<const Der> roots, const common::QuicTransportOptions& options) {
    auto creds = std::make_shared<TlsCredentials>();
    for (const auto& root : roots) {
        auto d = datum_of(root);
        if (int rc = gnutls_certificate_set_x509_trust_mem(creds->cred, &d, GNUTLS_X509_FMT_DER); rc < 0) {
            throw_tls(rc, msg::add_root);
        }
    }
    if (roots.empty()) common::throw_with_cause(msg::build_client, msg::no_roots);
    return {std::move(creds), apply_quic_transport_options(options)};
}

QuicServerConfig build_quic_server_config(std::span<const Der> chain, const PrivateKeyDer& key,
                                          const common::QuicTransportOptions& options) {
    auto creds = std::make_shared<TlsCredentials>();
    ParsedChain parsed;
    for (const auto& der : chain) {
        gnutls_x509_crt_t crt = nullptr;
        if (int rc = gnutls_x509_crt_init(&crt); rc < 0) throw_tls(rc, msg::build_server);
        parsed.certs.push_back(crt);
        auto d = datum_of(der);
        if (int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER); rc < 0) throw_tls(rc, msg::build_server);
    }
    if (int rc = gnutls_x509_privkey_init(&parsed.key); rc < 0) throw_tls(rc, msg::build_server);
    // GnuTLS tells PKCS#1, SEC1 and PKCS#8 DER apart by itself.
    auto kd = datum_of(key.der);
    if (int rc = gnutls_x509_privkey_import2(parsed.key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
        rc < 0) {
        throw_tls(rc, msg::build_server);
    }
    if (parsed.certs.empty()) throw_tls(GNUTLS_E_NO_CERTIFICATE_FOUND, msg::build_server);
    if (int rc = gnutls_certificate_set_x509_key(creds->cred, parsed.certs.data(),
                                                 static_cast<int>(parsed.certs.size()), parsed.key);
        rc < 0) {
        throw_tls(rc, msg::build_server);
    }
    auto retry_key = std::make_shared<RetryKey>();
    if (int rc = gnutls_rnd(GNUTLS_RND_KEY, retry_key->data(), retry_key->size()); rc < 0) {
        throw_tls(rc, msg::build_server);
    }
    return {std::move(creds), apply_quic_transport_options(options), std::move(retry_key)};
}

}  // namespace kestovarn::transport::quic
