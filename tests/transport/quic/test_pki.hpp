// A throw-away PKI for the QUIC tests: a CA, a server certificate for localhost and
// 127.0.0.1, a second unrelated CA (support/pki.hpp), in a temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestovarn::transport::quic::test {

using Bytes = std::vector<std::uint8_t>;

struct TestPki {
    std::filesystem::path dir;
    Bytes ca_der;           // trusted root
    Bytes foreign_ca_der;   // a root that signed nothing here
    Bytes server_cert_der;  // CN localhost, SAN DNS:localhost, IP:127.0.0.1
    Bytes server_key_der;   // PKCS#8
    Bytes other_key_der;    // a key that does not match the certificate
    // The same as PEM files in `dir`.
    std::filesystem::path ca_pem, foreign_ca_pem, server_cert_pem, server_key_pem;

    // Made once per test process.
    static const TestPki& get();
};

}  // namespace kestovarn::transport::quic::test
