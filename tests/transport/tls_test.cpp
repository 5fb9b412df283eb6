// TLS peer links with certificates made by the openssl command for each run: PEM
// loading, the tls-tcp client against the node TLS listener with and without client
// certificates, every refusal as the user reads it, and the TLS session's record
// handling against a plain blocking OpenSSL peer.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "loopback.hpp"
#include "common/channel.hpp"
#include "common/endpoint.hpp"
#include "support/frame_echo.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "transport/frame_io.hpp"
#include "transport/pem.hpp"
#include "transport/tls.hpp"
#include "transport/tls_session.hpp"

namespace kestovarn::transport {
namespace {

namespace p = protocol;
using asio::ip::tcp;
using test::echo_frames;
using test::error_of;

// CA, a second CA and a foreign one; server and client certificates; keys in the
// three encodings.
class Certs {
public:
    Certs() {
        const std::string server_ext = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        const std::string client_ext = "extendedKeyUsage=clientAuth\n";
        for (const char* name : {"ca", "ca2", "foreign"}) pki_.ca(name, std::string("/CN=") + name);
        pki_.leaf("server", "ca", "/CN=server", server_ext);
        pki_.leaf("server2", "ca2", "/CN=server2", server_ext);
        pki_.leaf("foreign-server", "foreign", "/CN=foreign-server", server_ext);
        pki_.leaf("client", "ca", "/CN=client", client_ext);
        pki_.leaf("foreign-client", "foreign", "/CN=foreign-client", client_ext);
        pki_.openssl({"genrsa", "-traditional", "-out", at("rsa.key"), "2048"});
        pki_.openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", at("ec.key")});
        write("ca-bundle.pem", test::read_file(at("ca.pem")) + test::read_file(at("ca2.pem")));
    }

    std::string at(const std::string& name) const { return pki_.at(name); }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(at(name), std::ios::binary) << text;
    }

private:
    test::TempDir dir_;
    test::Pki pki_{dir_.path()};
};

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new Certs(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static std::string at(const std::string& name) { return certs_->at(name); }
    static inline Certs* certs_ = nullptr;
};

std::string chain_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "no error";
}

TEST_F(Tls, CertificateLoaderTakesEveryCertificateInOrder) {
    certs_->write("key-then-two.pem", test::read_file(at("rsa.key")) + test::read_file(at("ca.pem")) +
                                          test::read_file(at("ca2.pem")));
    const auto certs = load_certificates_pem(at("key-then-two.pem"));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0], load_certificates_pem(at("ca.pem"))[0]);
    EXPECT_EQ(certs[1], load_certificates_pem(at("ca2.pem"))[0]);
}

TEST_F(Tls, KeyLoaderTakesTheFirstKeyOfTheThreeKinds) {
    struct Case {
        std::string file;
        PrivateKeyDer::Kind kind;
    };
    certs_->write("cert-pkcs8-rsa.pem", test::read_file(at("ca.pem")) + test::read_file(at("server.key")) +
                                            test::read_file(at("rsa.key")));
    certs_->write("key-then-garbage.pem", test::read_file(at("ec.key")) +
                                              "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    for (const Case& c : {Case{"rsa.key", PrivateKeyDer::Kind::Pkcs1}, Case{"ec.key", PrivateKeyDer::Kind::Sec1},
                          Case{"server.key", PrivateKeyDer::Kind::Pkcs8},
                          Case{"cert-pkcs8-rsa.pem", PrivateKeyDer::Kind::Pkcs8},
                          Case{"key-then-garbage.pem", PrivateKeyDer::Kind::Sec1}}) {
        EXPECT_EQ(load_private_key_pem(at(c.file)).kind, c.kind) << c.file;
    }
}

TEST_F(Tls, LoaderMessagesNameThePath) {
    certs_->write("empty.pem", "");
    certs_->write("garbage-after.pem", test::read_file(at("ca.pem")) +
                                           "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    certs_->write("unterminated.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
    const std::string missing = at("missing.pem");
    struct Case {
        std::function<void()> load;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[&] { load_certificates_pem(at("empty.pem")); },
         "certificate PEM " + at("empty.pem") + " contained no certificates"},
        {[&] { load_certificates_pem(at("rsa.key")); },
         "certificate PEM " + at("rsa.key") + " contained no certificates"},
        {[&] { load_certificates_pem(at("garbage-after.pem")); },
         "failed to read certificate PEM " + at("garbage-after.pem") + ": invalid base64 in CERTIFICATE section"},
        {[&] { load_certificates_pem(missing); },
         "failed to open certificate PEM " + missing + ": No such file or directory (os error 2)"},
        {[&] { load_private_key_pem(at("ca.pem")); }, "private key PEM " + at("ca.pem") + " contained no key"},
        {[&] { load_private_key_pem(missing); },
         "failed to open private key PEM " + missing + ": No such file or directory (os error 2)"},
        {[&] { load_private_key_pem(at("unterminated.pem")); },
         "failed to read private key PEM " + at("unterminated.pem") + ": missing END line for PRIVATE KEY section"},
    };
    for (const auto& c : cases) EXPECT_EQ(chain_of(c.load), c.error);
}

// A path that is not a regular file, or a file beyond the size limit, is refused without
// waiting for a writer or reading on to its end.
TEST_F(Tls, LoadersRefuseWhatIsNotASmallRegularFile) {
    const std::string fifo = at("fifo.pem");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = at("huge.pem");
    {
        std::ofstream out(huge, std::ios::binary);
        out << test::read_file(at("ca.pem")) << std::string(max_pem_file_bytes, '#');
    }
    const std::string directory = at("directory.pem");
    std::filesystem::create_directories(directory);
    const std::string too_large = "larger than " + std::to_string(max_pem_file_bytes) + " bytes";
    struct Case {
        std::function<void()> load;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[&] { load_certificates_pem(fifo); }, "failed to read certificate PEM " + fifo + ": not a regular file"},
        {[&] { load_private_key_pem(fifo); }, "failed to read private key PEM " + fifo + ": not a regular file"},
        {[&] { load_certificates_pem("/dev/zero"); }, "failed to read certificate PEM /dev/zero: not a regular file"},
        {[&] { load_certificates_pem(directory); },
         "failed to read certificate PEM " + directory + ": not a regular file"},
        {[&] { load_certificates_pem(huge); }, "failed to read certificate PEM " + huge + ": " + too_large},
    };
    for (const auto& c : cases) EXPECT_EQ(chain_of(c.load), c.error);
}

struct TlsListener {
    asio::io_context& ctx;
    tcp::endpoint address;
    test::ShutdownSignal shutdown;
    std::future<void> done;

    TlsListener(asio::io_context& c, TlsListenerSettings settings) : ctx(c), address(test::free_loopback_endpoint(c)), shutdown(c) {
        auto server = std::make_shared<HandshakeServer>();
        server->node = "tls-node";
        server->serve = [](PeerLink link, tcp::endpoint peer) { return echo_frames(std::move(link), peer); };
        done = asio::co_spawn(ctx, run_tls_transport_listener(address, std::move(settings), {server, shutdown.waiter()}),
                              asio::use_future);
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(20));  // bound and listening
    }
    ~TlsListener() {
        shutdown.trigger();
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(100));
    }
};

TlsClientSettings client_to(const tcp::endpoint& address, const std::string& ca) {
    TlsClientSettings s;
    s.remote_tls = address;
    s.remote_ca = ca;
    s.connect_timeout_secs = 5;
    return s;
}

asio::awaitable<std::vector<p::PeerFrame>> round_trip(TlsClientSettings settings, std::vector<p::PeerFrame> frames) {
    PeerLink link = co_await connect_tls_transport(std::move(settings), "near");
    if (link.protocol != p::TransportProtocol::TlsTcp) throw common::Error("wrong protocol");
    co_return co_await test::exchange_frames(link.stream, std::move(frames));
}

const std::vector<p::PeerFrame> sample_frames = {
    p::OpenTcp{1, "example.com", 443, std::nullopt},
    p::Data{1, p::SharedBytes::copy_of(std::string(100000, 'q'))},
    p::Data{1, p::SharedBytes::copy_of(std::string(5, 'q'))},
    p::Close{1, "done"},
};

TEST_F(Tls, ServerAuthenticatedLinkCarriesFrames) {
    asio::io_context ctx;
    TlsListener listener(ctx, {at("server.pem"), at("server.key"), std::nullopt});
    EXPECT_EQ(test::run(ctx, round_trip(client_to(listener.address, at("ca.pem")), sample_frames)), sample_frames);
    // The second CA of a bundle is a root as well; an IP literal is checked as an IP.
    TlsListener second(ctx, {at("server2.pem"), at("server2.key"), std::nullopt});
    auto by_ip = client_to(second.address, at("ca-bundle.pem"));
    by_ip.remote_name = "127.0.0.1";
    EXPECT_EQ(test::run(ctx, round_trip(by_ip, sample_frames)), sample_frames);
}

TEST_F(Tls, MutualTlsLinkCarriesFrames) {
    asio::io_context ctx;
    TlsListener listener(ctx, {at("server.pem"), at("server.key"), at("ca.pem")});
    auto settings = client_to(listener.address, at("ca.pem"));
    settings.remote_client_cert = at("client.pem");
    settings.remote_client_key = at("client.key");
    EXPECT_EQ(test::run(ctx, round_trip(settings, sample_frames)), sample_frames);
}

TEST_F(Tls, ClientRefusals) {
    asio::io_context ctx;
    TlsListener listener(ctx, {at("server.pem"), at("server.key"), std::nullopt});
    TlsListener mtls(ctx, {at("server.pem"), at("server.key"), at("ca.pem")});
    const tcp::endpoint closed = test::free_loopback_endpoint(ctx);
    struct Case {
        const char* name;
        TlsClientSettings settings;
        std::string error_prefix;
    };
    auto with = [&](auto edit) {
        TlsClientSettings s = client_to(listener.address, at("ca.pem"));
        edit(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"no address", with([](auto& s) { s.remote_tls.reset(); }), "--remote-tls is required for tls-tcp transport"},
        {"no ca", with([](auto& s) { s.remote_ca.reset(); }), "--remote-ca is required for tls-tcp transport"},
        {"ca missing beats pairing", with([&](auto& s) {
             s.remote_ca = at("nope.pem");
             s.remote_client_key = at("client.key");
         }),
         "failed to open certificate PEM " + at("nope.pem")},
        {"key without cert", with([&](auto& s) { s.remote_client_key = at("client.key"); }),
         "--remote-client-cert and --remote-client-key must be used together"},
        {"mismatched client key", with([&](auto& s) {
             s.remote_client_cert = at("client.pem");
             s.remote_client_key = at("server.key");
         }),
         "failed to build TLS client auth config: "},
        {"foreign authority", with([&](auto& s) { s.remote_ca = at("foreign.pem"); }),
         "failed to establish remote TLS transport: certificate verify failed"},
        {"wrong name", with([](auto& s) { s.remote_name = "other.example"; }),
         "failed to establish remote TLS transport: certificate verify failed"},
        {"name with a space", with([](auto& s) { s.remote_name = "bad name"; }),
         "invalid --remote-name for TLS server name: invalid dns name"},
        {"connect refused", with([&](auto& s) { s.remote_tls = closed; }),
         "failed to connect remote TLS transport " + common::endpoint_text(closed) + ": failed to connect remote TLS transport " +
             common::endpoint_text(closed) + ": Connection refused (os error 111)"},
    };
    for (const auto& c : cases) {
        auto attempt = [](TlsClientSettings s) -> asio::awaitable<void> { co_await connect_tls_transport(s, "near"); };
        const std::string error = error_of(ctx, attempt(c.settings));
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.name << ": " << error;
    }
}

TEST_F(Tls, MutualTlsRefusesMissingOrForeignClientCertificates) {
    asio::io_context ctx;
    TlsListener mtls(ctx, {at("server.pem"), at("server.key"), at("ca.pem")});
    auto attempt = [](TlsClientSettings s) -> asio::awaitable<void> {
        std::vector<p::PeerFrame> frames = {p::Log{"x"}};
        co_await round_trip(std::move(s), std::move(frames));
    };
    auto none = client_to(mtls.address, at("ca.pem"));
    auto foreign = none;
    foreign.remote_client_cert = at("foreign-client.pem");
    foreign.remote_client_key = at("foreign-client.key");
    for (const auto& s : {none, foreign}) {
        // TLS 1.3: the refusal arrives as an alert on the first read after the handshake.
        EXPECT_NE(error_of(ctx, attempt(s)), "no error");
    }
    // The listener goes on serving good clients.
    auto good = none;
    good.remote_client_cert = at("client.pem");
    good.remote_client_key = at("client.key");
    EXPECT_EQ(error_of(ctx, attempt(good)), "no error");
}

// How the far reader saw the link end: "clean" or the error.
asio::awaitable<void> record_end(PeerLink link, std::shared_ptr<std::string> ended) {
    FrameReader reader;
    try {
        while (co_await reader.read(link.stream)) {
        }
        *ended = "clean";
    } catch (const std::exception& e) {
        *ended = common::error_line(e);
    }
}

asio::awaitable<void> send_then_shutdown(TlsClientSettings settings) {
    PeerLink link = co_await connect_tls_transport(std::move(settings), "near");
    FrameWriteScratch scratch;
    const p::PeerFrame frame = p::Data{1, p::SharedBytes::copy_of(std::string(70000, 't'))};
    co_await write_frame(frame, link.stream, scratch);
    co_await link.stream.shutdown_write();
}

TEST_F(Tls, ShutdownWriteEndsTheFarReaderCleanly) {
    asio::io_context ctx;
    const tcp::endpoint address = test::free_loopback_endpoint(ctx);
    test::ShutdownSignal shutdown(ctx);
    auto ended = std::make_shared<std::string>();
    auto server = std::make_shared<HandshakeServer>();
    server->node = "tls-node";
    server->serve = [ended](PeerLink link, tcp::endpoint) { return record_end(std::move(link), ended); };
    asio::co_spawn(ctx,
                   run_tls_transport_listener(address, {at("server.pem"), at("server.key"), std::nullopt},
                                              {server, shutdown.waiter()}),
                   asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(error_of(ctx, send_then_shutdown(client_to(address, at("ca.pem")))), "no error");
    for (int i = 0; i < 50 && ended->empty(); ++i) {
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(*ended, "clean");
    shutdown.trigger();
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(50));
}

TEST_F(Tls, SilentServerTimesOutOnTheHandshakeLabel) {
    asio::io_context ctx;
    tcp::acceptor mute(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto settings = client_to(mute.local_endpoint(), at("ca.pem"));
    settings.connect_timeout_secs = 0;  // 1 s each for connect and handshake
    auto attempt = [](TlsClientSettings s) -> asio::awaitable<void> { co_await connect_tls_transport(s, "near"); };
    EXPECT_EQ(error_of(ctx, attempt(settings)),
              "remote TLS handshake with " + common::endpoint_text(mute.local_endpoint()) + " timed out after 1s");
}

TEST_F(Tls, ListenerConfigurationErrorsComeBeforeThePortOpens) {
    asio::io_context ctx;
    struct Case {
        TlsListenerSettings settings;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {TlsListenerSettings{std::nullopt, std::nullopt, std::nullopt}, "--tls-cert is required with --tls-transport"},
        {TlsListenerSettings{at("server.pem"), std::nullopt, std::nullopt}, "--tls-key is required with --tls-transport"},
        {TlsListenerSettings{at("server.pem"), at("server.pem"), std::nullopt}, "private key PEM " + at("server.pem") + " contained no key"},
        {TlsListenerSettings{at("server.pem"), at("client.key"), std::nullopt}, "failed to build TLS server config: "},
        {TlsListenerSettings{at("server.pem"), at("client.key"), at("ca.pem")}, "failed to build mTLS server config: "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(chain_of([&] { build_tls_server_config(c.settings); }).starts_with(c.error_prefix)) << c.error_prefix;
    }
    tcp::acceptor taken(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    test::ShutdownSignal shutdown(ctx);
    auto server = std::make_shared<HandshakeServer>();
    EXPECT_EQ(error_of(ctx, run_tls_transport_listener(taken.local_endpoint(), {at("server.pem"), at("server.key"), std::nullopt},
                                                       {server, shutdown.waiter()})),
              "failed to bind node TLS transport listener " + common::endpoint_text(taken.local_endpoint()) +
                  ": Address already in use (os error 98)");
}


// A plain blocking OpenSSL server on the far end of a loopback pair, running `script`
// once its handshake is done; our side is a TlsSession on the near end, on `near`'s
// executor when given (else the pair's), with its send buffer cut to `send_buffer`.
struct NearEnd {
    std::optional<asio::any_io_executor> executor;
    int send_buffer = 0;  // bytes, 0: the system's
};

class RawTlsPeer {
public:
    using Script = std::function<void(SSL*, int fd)>;

    RawTlsPeer(asio::io_context& ctx, const std::string& cert, const std::string& key, Script script, NearEnd near = {})
        : server_ctx_(SSL_CTX_new(TLS_server_method())), client_ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_num_tickets(server_ctx_.get(), 0);
        if (SSL_CTX_use_certificate_chain_file(server_ctx_.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(server_ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("peer certificate");
        }
        auto pair = test::socket_pair(ctx);
        if (near.send_buffer > 0) pair.client.set_option(asio::socket_base::send_buffer_size(near.send_buffer));
        if (near.executor) pair.client = tcp::socket(*near.executor, tcp::v4(), pair.client.release());
        near_ = std::make_unique<detail::TlsSession>(std::move(pair.client), client_ctx_.get());
        const int fd = pair.server.release();
        thread_ = std::thread([this, fd, script = std::move(script)] {
            // No Nagle: what the script writes is on our side when it says so.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = SSL_new(server_ctx_.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) script(ssl, fd);
            SSL_free(ssl);
            ::close(fd);
        });
    }
    // A stream taken with near_stream() must be gone first (declared after the peer).
    ~RawTlsPeer() {
        if (near_) near_->socket().close();
        thread_.join();
    }

    detail::TlsSession& near() { return *near_; }
    // The near session, its handshake done, as the stream of a link.
    PeerStream near_stream() { return detail::tls_peer_stream(std::move(near_)); }

private:
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> server_ctx_, client_ctx_;
    std::unique_ptr<detail::TlsSession> near_;
    std::thread thread_;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::size_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) >> 3);
    return bytes;
}

// Reads until `total` bytes or the first error; returns what came.
asio::awaitable<std::vector<std::uint8_t>> read_total(detail::TlsSession& session, std::size_t total) {
    std::vector<std::uint8_t> got(total);
    std::size_t at = 0;
    while (at < total) {
        auto [ec, n] = co_await session.read_some(asio::buffer(got.data() + at, total - at));
        if (ec) throw boost::system::system_error(ec);
        at += n;
    }
    co_return got;
}

asio::awaitable<void> write_gathered(detail::TlsSession& session, const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<asio::const_buffer> gather;
    for (const auto& part : parts) gather.push_back(asio::buffer(part));
    std::size_t at = 0;
    while (at < gather.size()) {
        auto [ec, written] = co_await session.write_some(std::span<const asio::const_buffer>(gather).subspan(at));
        if (ec) throw boost::system::system_error(ec);
        for (; written > 0 && at < gather.size(); ) {
            const std::size_t take = std::min(written, gather[at].size());
            gather[at] += take;
            written -= take;
            if (gather[at].size() == 0) ++at;
        }
        while (at < gather.size() && gather[at].size() == 0) ++at;
    }
}

// The peer echoes `total` bytes back as they come, asking for a key update once
// `key_update_after` bytes have passed (0: never).
RawTlsPeer::Script echo_script(std::size_t total, std::size_t key_update_after) {
    return [=](SSL* ssl, int) {
        std::vector<char> buf(70000);
        std::size_t seen = 0;
        bool updated = false;
        while (seen < total) {
            const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) return;
            seen += static_cast<std::size_t>(n);
            if (key_update_after > 0 && !updated && seen >= key_update_after) {
                updated = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1;
            }
            if (SSL_write(ssl, buf.data(), n) <= 0) return;
        }
        SSL_shutdown(ssl);
    };
}

TEST_F(Tls, SessionCarriesGatheredWritesOfEverySizeByteExactWithKeyUpdatesInFlight) {
    // Headers and payloads of odd sizes, across record and write-batch boundaries.
    const std::vector<std::size_t> sizes = {9, 100000, 9, 5, (1u << 20) + 3, 16384, 16375, 1, 300000, 9, 16385};
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        parts.push_back(pattern(sizes[i], i));
        expected.insert(expected.end(), parts.back().begin(), parts.back().end());
    }
    for (const std::size_t key_update_after : {std::size_t{0}, std::size_t{200000}}) {
        asio::io_context ctx;
        RawTlsPeer peer(ctx, at("server.pem"), at("server.key"), echo_script(expected.size(), key_update_after));
        auto exchange = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            using namespace asio::experimental::awaitable_operators;
            auto ec = co_await peer.near().handshake(detail::TlsSession::Role::Client);
            if (ec) throw boost::system::system_error(ec);
            // Writing and reading at once: the key update the peer asks for is answered
            // from the read side while writes are under way.
            auto echoed = co_await (write_gathered(peer.near(), parts) && read_total(peer.near(), expected.size()));
            co_return echoed;
        };
        EXPECT_EQ(test::run(ctx, exchange()), expected) << "key update after " << key_update_after;
    }
}

TEST_F(Tls, SessionReadsDataBeforeTheEndThatFollowsIt) {
    const std::vector<std::uint8_t> data = pattern(1000, 3);
    struct Case {
        const char* name;
        // After writing `data`: how the peer ends the connection.
        std::function<void(SSL*, int)> end;
        boost::system::error_code expected;
    };
    const std::vector<Case> cases = {
        {"close_notify", [](SSL* ssl, int) { SSL_shutdown(ssl); }, asio::error::eof},
        {"FIN without close_notify", [](SSL*, int fd) { ::shutdown(fd, SHUT_WR); }, asio::ssl::error::stream_truncated},
        {"FIN inside a record",
         [](SSL* ssl, int fd) {
             // A record sealed into memory and cut after its first bytes.
             BIO* mem = BIO_new(BIO_s_mem());
             SSL_set0_wbio(ssl, mem);
             SSL_write(ssl, "more", 4);
             char* sealed = nullptr;
             const long size = BIO_get_mem_data(mem, &sealed);
             if (size > 10 && ::send(fd, sealed, 10, 0) == 10) ::shutdown(fd, SHUT_WR);
         },
         asio::ssl::error::stream_truncated},
        {"reset", [](SSL*, int fd) {
             const linger abort{1, 0};  // the close below sends a reset
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         },
         asio::error::connection_reset},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        std::promise<void> ended;
        RawTlsPeer peer(ctx, at("server.pem"), at("server.key"), [&](SSL* ssl, int fd) {
            SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            c.end(ssl, fd);
            ended.set_value();
            // Held open until our side closes, so only the chosen end is seen.
            char byte;
            while (c.expected != asio::error::connection_reset && ::recv(fd, &byte, 1, 0) > 0) {
            }
        });
        auto read_until_end = [&]() -> asio::awaitable<std::pair<std::vector<std::uint8_t>, boost::system::error_code>> {
            auto ec = co_await peer.near().handshake(detail::TlsSession::Role::Client);
            if (ec) throw boost::system::system_error(ec);
            ended.get_future().wait();
            std::vector<std::uint8_t> got;
            std::vector<std::uint8_t> buf(256 * 1024);
            for (;;) {
                auto [read_ec, n] = co_await peer.near().read_some(asio::buffer(buf));
                if (read_ec) co_return std::pair{got, read_ec};
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
        };
        const auto [got, ec] = test::run(ctx, read_until_end());
        EXPECT_EQ(got, data) << c.name;
        EXPECT_EQ(ec, c.expected) << c.name << ": " << ec.message();
    }
}

// A link's writer as the bridge's and the far side's are: while it waits on an empty
// queue, a sender seals and sends its frame itself, on its own thread.
asio::awaitable<void> link_writer(PeerStream& stream, common::Receiver<p::PeerFrame>& frames) {
    FrameWriteScratch scratch;
    FrameHandOver direct(stream);
    const common::HandOver<p::PeerFrame> hand_over = [&direct](p::PeerFrame& frame) { return direct(frame); };
    while (auto first = co_await frames.receive(&hand_over)) {
        direct.start_batch(scratch);
        co_await write_frame_batch(std::move(*first), [&] { return frames.try_receive(); }, stream, scratch);
    }
}

// Frames until the end of the stream, or until a frame the peer's close cut short.
asio::awaitable<std::vector<p::PeerFrame>> read_frames(PeerStream& stream) {
    FrameReader reader;
    std::vector<p::PeerFrame> got;
    try {
        while (auto frame = co_await reader.read(stream)) got.push_back(std::move(*frame));
    } catch (const std::exception&) {
        // What came before is checked; a fault of the link shows as frames missing.
    }
    co_return got;
}

// A pacing sender lets the writer fall idle between its frames, so that it seals them
// itself; the others send as fast as the link takes them.
asio::awaitable<void> send_all(common::Sender<p::PeerFrame> to, std::vector<p::PeerFrame> frames, bool paced) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (auto& frame : frames) {
        if (!co_await to.send(std::move(frame))) throw common::Error("link writer gone");
        if (!paced) continue;
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// Sender `id`'s frames: Data of many sizes, some over a record, then a Close.
std::vector<p::PeerFrame> frames_of(std::uint32_t id, std::size_t count) {
    std::vector<p::PeerFrame> frames;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = i % 16 == 15 ? 40000 + id : 1 + (i * 997 + id * 131) % 3000;
        const auto bytes = pattern(size, id * 10000 + i);
        frames.push_back(p::Data{id, p::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes))});
    }
    frames.push_back(p::Close{id, "sender " + std::to_string(id) + " done"});
    return frames;
}

std::vector<std::uint8_t> wire_bytes(const std::vector<p::PeerFrame>& frames) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> payload;
    for (const auto& frame : frames) {
        const auto encoded = p::encode_frame_payload(frame, payload);
        const auto header =
            p::encode_frame_header({encoded.kind, encoded.stream_id, static_cast<std::uint32_t>(payload.size())});
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

std::vector<p::PeerFrame> decode_all(std::span<const std::uint8_t> bytes) {
    std::vector<p::PeerFrame> frames;
    while (bytes.size() >= p::frame_header_size) {
        const auto header = p::decode_frame_header(bytes.first<p::frame_header_size>());
        bytes = bytes.subspan(p::frame_header_size);
        if (bytes.size() < header.length) throw common::Error("cut frame");
        frames.push_back(p::decode_frame_payload(header.kind, header.stream_id, bytes.first(header.length)));
        bytes = bytes.subspan(header.length);
    }
    if (!bytes.empty()) throw common::Error("cut frame header");
    return frames;
}

// Each sender's frames in the order they came.
std::map<std::uint32_t, std::vector<p::PeerFrame>> by_sender(const std::vector<p::PeerFrame>& frames) {
    std::map<std::uint32_t, std::vector<p::PeerFrame>> senders;
    for (const auto& frame : frames) {
        if (const auto* data = std::get_if<p::Data>(&frame)) senders[data->id].push_back(frame);
        if (const auto* close = std::get_if<p::Close>(&frame)) senders[close->id].push_back(frame);
    }
    return senders;
}

// What the peer does with a link's bytes: keeps every one until `total`; echoes them
// until `close_after` (then sends close_notify and reads on); asks for a key update every
// `key_update_every` bytes; starts reading only after `pause`.
struct PeerPlan {
    std::size_t key_update_every = 0;  // bytes, 0: never
    std::size_t close_after = SIZE_MAX;  // bytes
    std::chrono::milliseconds pause{0};
};

RawTlsPeer::Script keep_and_echo(std::size_t total, PeerPlan plan, std::vector<std::uint8_t>& kept) {
    return [=, &kept](SSL* ssl, int) {
        std::this_thread::sleep_for(plan.pause);
        std::vector<std::uint8_t> buf(70000);
        std::size_t next_update = plan.key_update_every;
        bool closed = false;
        while (kept.size() < total) {
            const int n = SSL_read(ssl, buf.data(), static_cast<int>(std::min(buf.size(), total - kept.size())));
            if (n <= 0) return;
            kept.insert(kept.end(), buf.begin(), buf.begin() + n);
            if (!closed && kept.size() > plan.close_after) {
                SSL_shutdown(ssl);
                closed = true;
            }
            if (closed) continue;
            if (plan.key_update_every > 0 && kept.size() >= next_update) {
                SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                next_update += plan.key_update_every;
            }
            if (SSL_write(ssl, buf.data(), n) <= 0) return;
        }
        if (!closed) SSL_shutdown(ssl);
    };
}

// Several senders on other threads while the link reads: each frame sealed and sent by
// its sender while the writer waits, or by the writer; frames whole and in each sender's
// order both ways, with the peer's key updates and close_notify in between.
TEST_F(Tls, LinkCarriesFramesThatSendersOnOtherThreadsSealThemselves) {
    constexpr std::uint32_t senders = 4;
    constexpr std::size_t frames_each = 300;
    std::map<std::uint32_t, std::vector<p::PeerFrame>> sent;
    std::size_t total = 0;
    for (std::uint32_t id = 1; id <= senders; ++id) {
        sent[id] = frames_of(id, frames_each);
        total += wire_bytes(sent[id]).size();
    }
    struct Case {
        const char* name;
        PeerPlan plan;
        int send_buffer;  // bytes of our socket's, 0: the system's
    };
    const std::vector<Case> cases = {
        {"echo", {}, 0},
        {"key updates asked for while frames flow", {.key_update_every = 150000}, 0},
        {"close_notify halfway, frames flow on", {.close_after = total / 2}, 0},
        {"small send buffer and a late reader: sealed frames the socket takes in part",
         {.pause = std::chrono::milliseconds(200)}, 8192},
    };
    for (const auto& c : cases) {
        asio::thread_pool pool(4);
        asio::io_context ctx;  // only for the socket pair
        std::vector<std::uint8_t> kept;
        std::vector<p::PeerFrame> echoed;
        {
            const asio::any_io_executor strand = asio::make_strand(pool);
            RawTlsPeer peer(ctx, at("server.pem"), at("server.key"), keep_and_echo(total, c.plan, kept),
                            {strand, c.send_buffer});
            const auto ec =
                asio::co_spawn(strand, peer.near().handshake(detail::TlsSession::Role::Client), asio::use_future).get();
            ASSERT_FALSE(ec) << ec.message();
            PeerStream stream = peer.near_stream();
            auto channel = common::make_channel<p::PeerFrame>(64);
            auto link = [&]() -> asio::awaitable<std::vector<p::PeerFrame>> {
                using namespace asio::experimental::awaitable_operators;
                try {
                    co_return co_await (read_frames(stream) && link_writer(stream, channel.second));
                } catch (...) {
                    channel.second.close();  // the senders stop too
                    throw;
                }
            };
            // A task still running past the limit is stopped with the pool, before what it uses goes.
            const auto finished = [&pool](auto& task) {
                if (task.wait_for(test::run_limit) == std::future_status::ready) return true;
                pool.stop();
                return false;
            };
            auto linked = asio::co_spawn(strand, link(), asio::use_future);
            std::vector<std::future<void>> sending;
            for (std::uint32_t id = 1; id <= senders; ++id) {
                sending.push_back(
                    asio::co_spawn(asio::make_strand(pool), send_all(channel.first, sent[id], id % 2 == 1), asio::use_future));
            }
            channel.first = {};  // the writer ends once every sender has
            for (auto& s : sending) {
                ASSERT_TRUE(finished(s)) << c.name;
                s.get();
            }
            ASSERT_TRUE(finished(linked)) << c.name;
            echoed = linked.get();
        }
        pool.join();
        EXPECT_EQ(kept.size(), total) << c.name;
        EXPECT_TRUE(by_sender(decode_all(kept)) == sent) << c.name;
        // What came back is, for each sender, its frames from the first on.
        for (auto& [id, frames] : by_sender(echoed)) {
            ASSERT_LE(frames.size(), sent[id].size()) << c.name;
            EXPECT_TRUE(std::equal(frames.begin(), frames.end(), sent[id].begin())) << c.name << " sender " << id;
        }
        if (c.plan.close_after == SIZE_MAX) {
            EXPECT_TRUE(by_sender(echoed) == sent) << c.name;
        }
    }
}

// Bytes sealed whole by a hand-over that the socket (a small send buffer, a peer not
// reading yet) takes only in part: they leave whole, before anything written later, and
// a trailing frame never waits for a later write to push it out.
TEST_F(Tls, SealedBytesTheSocketTakesInPartGoOutWholeBeforeLaterWrites) {
    // More than the socket and the paused peer's receive window take at once.
    const auto trailing = pattern(250000, 1);
    const auto later = pattern(5000, 2);
    const std::vector<p::PeerFrame> frames = {
        p::Data{1, p::SharedBytes::copy_of(std::span<const std::uint8_t>(later))},
        p::Data{1, p::SharedBytes::copy_of(std::span<const std::uint8_t>(trailing))},
    };
    enum class Then { Flush, WriteThenFlush, LinkWriter };
    for (const Then then : {Then::Flush, Then::WriteThenFlush, Then::LinkWriter}) {
        const char* name = then == Then::Flush            ? "flush"
                           : then == Then::WriteThenFlush ? "a write, then flush"
                                                          : "the link's writer, the trailing frame last";
        std::vector<std::uint8_t> expected = trailing;
        if (then == Then::WriteThenFlush) expected.insert(expected.end(), later.begin(), later.end());
        if (then == Then::LinkWriter) expected = wire_bytes(frames);
        asio::io_context ctx;
        std::vector<std::uint8_t> kept;
        std::promise<void> go, read_all;
        RawTlsPeer peer(
            ctx, at("server.pem"), at("server.key"),
            [&](SSL* ssl, int) {
                // Not a byte read until our side has sealed the trailing bytes.
                if (go.get_future().wait_for(test::run_limit) != std::future_status::ready) return;
                std::vector<std::uint8_t> buf(70000);
                while (kept.size() < expected.size()) {
                    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                    if (n <= 0) break;
                    kept.insert(kept.end(), buf.begin(), buf.begin() + n);
                }
                read_all.set_value();
            },
            {std::nullopt, 8192});
        PeerStream stream;
        auto by_session = [&]() -> asio::awaitable<void> {
            const asio::const_buffer first[] = {asio::buffer(trailing)};
            const asio::const_buffer second[] = {asio::buffer(later)};
            const WrittenNow taken = peer.near().try_write_now(first);
            EXPECT_EQ(taken.bytes, trailing.size()) << "whole or nothing";
            EXPECT_TRUE(taken.flush_needed) << "the socket took it all: the case proves nothing";
            EXPECT_EQ(peer.near().try_write_now(second).bytes, 0u) << "it would go before the trailing bytes";
            go.set_value();
            if (then == Then::WriteThenFlush) {
                auto [write_ec, n] = co_await peer.near().write_some(second);
                if (write_ec) throw boost::system::system_error(write_ec);
                EXPECT_EQ(n, later.size());
            }
            if (auto flushed = co_await peer.near().flush()) throw boost::system::system_error(flushed);
        };
        auto by_link = [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            stream = peer.near_stream();
            auto channel = common::make_channel<p::PeerFrame>(8);
            auto send = [&](common::Sender<p::PeerFrame> to) -> asio::awaitable<void> {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the writer waits
                for (const auto& frame : frames) {
                    p::PeerFrame copy = frame;
                    co_await to.send(std::move(copy));
                }
                go.set_value();
            };
            co_await (link_writer(stream, channel.second) && send(std::exchange(channel.first, {})));
        };
        auto exchange = [&]() -> asio::awaitable<void> {
            auto ec = co_await peer.near().handshake(detail::TlsSession::Role::Client);
            if (ec) throw boost::system::system_error(ec);
            if (then == Then::LinkWriter) {
                co_await by_link();
            } else {
                co_await by_session();
            }
        };
        test::run(ctx, exchange());
        ASSERT_EQ(read_all.get_future().wait_for(test::run_limit), std::future_status::ready) << name;
        EXPECT_TRUE(kept == expected) << name;
    }
}

}  // namespace
}  // namespace kestovarn::transport
