#include "test_pki.hpp"

#include "support/pki.hpp"
#include "support/process.hpp"

namespace kestovarn::transport::quic::test {

namespace {

namespace t = kestovarn::test;

Bytes bytes_of(const std::filesystem::path& path) {
    const auto text = t::read_file(path);
    return Bytes(text.begin(), text.end());
}

TestPki make(const std::filesystem::path& dir) {
    TestPki pki;
    pki.dir = dir;
    const t::Pki files(dir);
    for (const std::string ca : {"ca", "foreign"}) {
        files.ca(ca, "/CN=kvn-" + ca);
        files.openssl({"x509", "-in", files.at(ca + ".pem"), "-outform", "DER", "-out", files.at(ca + ".der")});
    }
    files.leaf("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    files.openssl({"x509", "-in", files.at("server.pem"), "-outform", "DER", "-out", files.at("server.der")});
    files.openssl({"pkey", "-in", files.at("server.key"), "-outform", "DER", "-out", files.at("server.key.der")});
    files.openssl({"pkey", "-in", files.at("foreign.key"), "-outform", "DER", "-out", files.at("other.key.der")});
    pki.ca_pem = dir / "ca.pem";
    pki.foreign_ca_pem = dir / "foreign.pem";
    pki.server_cert_pem = dir / "server.pem";
    pki.server_key_pem = dir / "server.key";
    pki.ca_der = bytes_of(dir / "ca.der");
    pki.foreign_ca_der = bytes_of(dir / "foreign.der");
    pki.server_cert_der = bytes_of(dir / "server.der");
    pki.server_key_der = bytes_of(dir / "server.key.der");
    pki.other_key_der = bytes_of(dir / "other.key.der");
    return pki;
}

}  // namespace

const TestPki& TestPki::get() {
    static const t::TempDir dir;
    static const TestPki pki = make(dir.path());
    return pki;
}

}  // namespace kestovarn::transport::quic::test
