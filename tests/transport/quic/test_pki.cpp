#include "test_pki.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestovarn::transport::quic::test {

namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TestPki make() {
    TestPki pki;
    pki.dir = std::filesystem::temp_directory_path() / ("kvn-quic-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(pki.dir);
    const std::string d = pki.dir.string();
    for (const char* ca : {"ca", "foreign"}) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kvn-" +
            std::string(ca) + " -keyout " + d + "/" + ca + ".key -out " + d + "/" + ca + ".pem");
        run("openssl x509 -in " + d + "/" + ca + ".pem -outform DER -out " + d + "/" + ca + ".der");
    }
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    {
        std::ofstream ext(pki.dir / "ext.cnf");
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    }
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
    run("openssl x509 -in " + d + "/server.pem -outform DER -out " + d + "/server.der");
    run("openssl pkey -in " + d + "/server.key -outform DER -out " + d + "/server.key.der");
    run("openssl pkey -in " + d + "/foreign.key -outform DER -out " + d + "/other.key.der");
    pki.ca_pem = pki.dir / "ca.pem";
    pki.foreign_ca_pem = pki.dir / "foreign.pem";
    pki.server_cert_pem = pki.dir / "server.pem";
    pki.server_key_pem = pki.dir / "server.key";
    pki.ca_der = read_file(pki.dir / "ca.der");
    pki.foreign_ca_der = read_file(pki.dir / "foreign.der");
    pki.server_cert_der = read_file(pki.dir / "server.der");
    pki.server_key_der = read_file(pki.dir / "server.key.der");
    pki.other_key_der = read_file(pki.dir / "other.key.der");
    return pki;
}

struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

const TestPki& TestPki::get() {
    static const TestPki pki = make();
    static const Cleanup cleanup{pki.dir};
    return pki;
}

}  // namespace kestovarn::transport::quic::test
