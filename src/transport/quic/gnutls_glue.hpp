// GnuTLS glue of the engine (internal): credentials and per-connection sessions set up
// for QUIC through ngtcp2's crypto helper, TLS 1.3 only, no ALPN.
#pragma once

#include <string>

#include <gnutls/gnutls.h>

namespace kestovarn::transport::quic {

// TLS 1.3 only; ngtcp2 requires the middlebox compatibility mode off.
inline constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

struct TlsCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    TlsCredentials();
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;
};

// GnuTLS's text for an error code, for causes.
std::string gnutls_error_text(int code);

}  // namespace kestovarn::transport::quic
