// A route over the secured peer transports on loopback: curl through the local proxy,
// over a tls-tcp or quic KVN link, to an in-process node listener whose links are served
// by the remote helper's frame loop. Certificates are made by the openssl command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "control/client.hpp"
#include "support.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "transport/quic/engine.hpp"
#include "transport/quic/listener.hpp"
#include "transport/tls.hpp"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

namespace kestovarn::proxy::test {
namespace {

// CA, foreign CA, a server certificate for localhost and 127.0.0.1, client
// certificates from both CAs.
class Pki {
public:
    Pki() {
        const std::string client_ext = "extendedKeyUsage=clientAuth\n";
        pki_.ca("ca", "/CN=ca");
        pki_.ca("foreign", "/CN=foreign");
        pki_.leaf("server", "ca", "/CN=server",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        pki_.leaf("client", "ca", "/CN=client", client_ext);
        pki_.leaf("foreign-client", "foreign", "/CN=foreign-client", client_ext);
    }
    std::string at(const std::string& name) const { return pki_.at(name); }

private:
    kestovarn::test::TempDir dir_;
    kestovarn::test::Pki pki_{dir_.path()};
};

std::string make_body(std::size_t n) {
    std::string body(n, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : body) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return body;
}

std::shared_ptr<const transport::HandshakeServer> far_handshake() {
    auto server = std::make_shared<transport::HandshakeServer>();
    server->node = "far";
    server->serve = [](transport::PeerLink link, tcp::endpoint) -> asio::awaitable<void> {
        co_await serve_with_remote_helper(std::move(link.stream));
    };
    return server;
}

// A node listener run until the test stops it, like the daemon's shutdown signal.
class NodeListener {
public:
    using Run = std::function<asio::awaitable<void>(transport::ShutdownWait)>;

    NodeListener(Runtime& rt, const Run& run) : stop_(std::make_shared<Notify>()) {
        transport::ShutdownWait wait = [stop = stop_, stopped = stopped_]() -> asio::awaitable<void> {
            auto ticket = stop->ticket();
            if (*stopped) co_return;
            co_await stop->wait(ticket);
        };
        done_ = rt.spawn(run(std::move(wait)));
    }
    ~NodeListener() {
        *stopped_ = true;
        stop_->notify_all();
        done_.wait_for(10s);
    }

private:
    std::shared_ptr<Notify> stop_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::future<void> done_;
};

NodeListener::Run tls_node(tcp::endpoint address, transport::TlsListenerSettings settings) {
    return [=](transport::ShutdownWait wait) {
        return transport::run_tls_transport_listener(address, settings, {far_handshake(), std::move(wait)});
    };
}

NodeListener::Run quic_node(udp::endpoint address, transport::quic::QuicListenerSettings settings) {
    return [=](transport::ShutdownWait wait) {
        std::shared_ptr<const transport::HandshakeServer> server = far_handshake();
        transport::quic::QuicConnectionHandler handler = [server](udp::endpoint remote,
                                                                  transport::quic::QuicConnection connection)
            -> asio::awaitable<void> {
            co_await transport::quic::serve_quic_framed_connection(remote, std::move(connection), server);
        };
        return transport::quic::run_quic_transport_listener(address, settings, {std::move(handler), std::move(wait)});
    };
}

// Until the node listener accepts (TCP) or holds its port (UDP): a slot's first attempt
// must meet the listener, not a closed port.
void wait_tcp_listening(unsigned short port) {
    if (!kestovarn::test::wait_for_port(port, 5s)) FAIL() << "TLS listener never came up on port " << port;
}

void wait_udp_bound(unsigned short port) {
    if (!kestovarn::test::wait_for_udp_bound(port, 5s)) FAIL() << "QUIC listener never came up on port " << port;
}

unsigned short free_udp_port() {
    asio::io_context ioc;
    udp::socket s(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

class LinkRoute : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static std::string at(const std::string& name) { return pki_->at(name); }

    void SetUp() override {
        std::promise<void> ready;
        asio::post(servers_, [&] {
            origin_.emplace(servers_, loopback(0));
            asio::co_spawn(servers_, http_origin(*origin_, body_), asio::detached);
            ready.set_value();
        });
        ready.get_future().wait();
    }
    void TearDown() override {
        stop_proxy();
        std::promise<void> done;
        asio::post(servers_, [&] {
            origin_->close();
            done.set_value();
        });
        done.get_future().wait();
    }

    // A route to the node at `peer_port` over `transport`, trusting `ca`.
    ProxySettings route(config::TransportMode transport, unsigned short peer_port, const std::string& ca) const {
        ProxySettings s;
        s.listen = loopback(proxy_port_);
        s.control_listen = loopback(control_port_);
        s.remote_transport = transport;
        (transport == config::TransportMode::Quic ? s.remote_quic : s.remote_tls) = loopback_addr(peer_port);
        s.remote_ca = at(ca);
        s.remote_name = "localhost";
        s.reconnect_delay_secs = 0;
        s.reconnect_max_delay_secs = 1;
        s.connect_timeout_secs = 5;
        return s;
    }

    void start_proxy(ProxySettings s) { proxy_done_ = rt_.spawn(run_proxy_controller(s, default_bridge_transports())); }

    void stop_proxy() {
        if (!proxy_done_.valid()) return;
        try {
            rt_.run(control::send_control_request(loopback(control_port_), "shutdown\n"), 40s);
        } catch (const std::exception&) {
        }
        proxy_done_.wait_for(15s);
    }

    // The error the controller ends with when its only attempt fails (no reconnect).
    std::string single_attempt_error(ProxySettings s) {
        s.no_reconnect = true;
        s.control_listen.reset();
        try {
            rt_.run(run_proxy_controller(s, default_bridge_transports()), 30s);
        } catch (const std::exception& e) {
            return common::error_line(e);
        }
        return "no error";
    }

    nlohmann::json status() {
        return nlohmann::json::parse(rt_.run(control::send_control_request(loopback(control_port_), "status\n"), 40s));
    }

    void wait_connected() {
        std::string last;
        const bool connected = kestovarn::test::eventually(
            [&] {
                try {
                    const auto s = status();
                    last = s.dump();
                    return s["connected"] == true;
                } catch (const std::exception& e) {
                    last = e.what();  // the control listener may not be up yet
                    return false;
                }
            },
            10s);
        if (!connected) FAIL() << "route never connected: " << last;
    }

    // Every client form of the proxy fetches the origin's body unchanged.
    void expect_byte_exact_fetches() {
        const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port_);
        const std::string origin = std::to_string(origin_->local_endpoint().port());
        const std::pair<std::string, std::string> cases[] = {
            {"--socks5-hostname " + proxy, "http://localhost:" + origin + "/file"},
            {"-x http://" + proxy, "http://127.0.0.1:" + origin + "/file"},
            {"-p -x http://" + proxy, "http://127.0.0.1:" + origin + "/file"},
        };
        for (const auto& [args, url] : cases) {
            const std::string got = run_capture("curl -sS --max-time 20 " + args + " " + url + " 2>&1");
            EXPECT_EQ(got.size(), body_.size()) << args << ": " << got.substr(0, 200);
            EXPECT_TRUE(got == body_) << args;
        }
    }

    static inline Pki* pki_ = nullptr;
    Runtime rt_;
    asio::strand<asio::any_io_executor> servers_{asio::make_strand(rt_.executor())};
    std::optional<tcp::acceptor> origin_;
    const std::string body_ = make_body(3 * 1024 * 1024 + 17);
    const unsigned short node_port_ = free_port();
    const unsigned short proxy_port_ = free_port();
    const unsigned short control_port_ = free_port();
    std::future<void> proxy_done_;
};

std::string tls_context(unsigned short port) {
    return "failed to open remote TLS peer transport at Some(127.0.0.1:" + std::to_string(port) + "): ";
}

// A TLS client stream seen raw, so the test can tell close_notify from a bare close.
class RawTls final : public transport::PeerStreamImpl {
public:
    explicit RawTls(asio::ssl::stream<tcp::socket>& tls) : tls_(tls) {}
    asio::any_io_executor get_executor() override { return tls_.get_executor(); }
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        co_return co_await tls_.async_read_some(buffer, asio::use_awaitable);
    }
    asio::awaitable<std::size_t> write_some(std::span<const asio::const_buffer> buffers) override {
        for (const auto& b : buffers)
            if (b.size() > 0) co_return co_await tls_.async_write_some(b, asio::use_awaitable);
        co_return 0;
    }
    bool native_vectored_writes() const override { return false; }
    asio::awaitable<void> shutdown_write() override { co_return; }
    void close() noexcept override {}

private:
    asio::ssl::stream<tcp::socket>& tls_;
};

// Handshakes with the node, then ends the link with close_notify; returns how the
// node's answer ended our TLS shutdown (success only when it sent close_notify too).
asio::awaitable<boost::system::error_code> close_notify_answer(unsigned short port, std::string ca) {
    using namespace asio::experimental::awaitable_operators;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(ca);
    context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> tls(co_await asio::this_coro::executor, context);
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    co_await tls.next_layer().async_connect(loopback(port), asio::use_awaitable);
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    transport::PeerStream stream(std::make_unique<RawTls>(tls));
    co_await transport::client_peer_handshake(stream, "near", protocol::TransportProtocol::TlsTcp, std::nullopt);
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto ended = co_await (tls.async_shutdown(asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(ended));
}

// A link the peer ends in order is ended in order by the node too: its close_notify
// arrives, so the peer knows it has everything.
TEST_F(LinkRoute, TlsNodeAnswersAnOrderlyCloseWithCloseNotify) {
    NodeListener node(rt_, tls_node(loopback(node_port_), {at("server.pem"), at("server.key"), std::nullopt}));
    wait_tcp_listening(node_port_);
    const auto ec = rt_.run(close_notify_answer(node_port_, at("ca.pem")), 30s);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(LinkRoute, TlsCarriesCurlByteExactly) {
    NodeListener node(rt_, tls_node(loopback(node_port_), {at("server.pem"), at("server.key"), std::nullopt}));
    start_proxy(route(config::TransportMode::TlsTcp, node_port_, "ca.pem"));
    wait_connected();
    expect_byte_exact_fetches();
    EXPECT_EQ(status()["selected_protocol"], "tls-kvn-framed");
}

TEST_F(LinkRoute, MutualTlsCarriesCurlWithTheClientCertificate) {
    NodeListener node(rt_, tls_node(loopback(node_port_), {at("server.pem"), at("server.key"), at("ca.pem")}));
    ProxySettings s = route(config::TransportMode::TlsTcp, node_port_, "ca.pem");
    s.remote_client_cert = at("client.pem");
    s.remote_client_key = at("client.key");
    start_proxy(s);
    wait_connected();
    expect_byte_exact_fetches();
}

TEST_F(LinkRoute, TlsRefusalsFailTheSlotWithTheirMessages) {
    NodeListener plain(rt_, tls_node(loopback(node_port_), {at("server.pem"), at("server.key"), std::nullopt}));
    const unsigned short mtls_port = free_port();
    NodeListener mutual(rt_, tls_node(loopback(mtls_port), {at("server.pem"), at("server.key"), at("ca.pem")}));
    wait_tcp_listening(node_port_);
    wait_tcp_listening(mtls_port);

    auto wrong_name = route(config::TransportMode::TlsTcp, node_port_, "ca.pem");
    wrong_name.remote_name = "other.example";
    auto foreign_client = route(config::TransportMode::TlsTcp, mtls_port, "ca.pem");
    foreign_client.remote_client_cert = at("foreign-client.pem");
    foreign_client.remote_client_key = at("foreign-client.key");
    auto half_pair = route(config::TransportMode::TlsTcp, node_port_, "ca.pem");
    half_pair.remote_client_key = at("client.key");
    auto no_ca = route(config::TransportMode::TlsTcp, node_port_, "ca.pem");
    no_ca.remote_ca.reset();

    struct Case {
        const char* name;
        ProxySettings settings;
        std::string prefix;
    };
    const Case cases[] = {
        {"foreign CA", route(config::TransportMode::TlsTcp, node_port_, "foreign.pem"),
         tls_context(node_port_) + "failed to establish remote TLS transport: certificate verify failed"},
        {"wrong name", wrong_name,
         tls_context(node_port_) + "failed to establish remote TLS transport: certificate verify failed"},
        // TLS 1.3 refuses a client certificate after the client's handshake is done: the
        // client reads the server's alert, or a reset when the listener closed first.
        {"no client certificate for mTLS", route(config::TransportMode::TlsTcp, mtls_port, "ca.pem"),
         tls_context(mtls_port)},
        {"client certificate of a foreign CA", foreign_client, tls_context(mtls_port)},
        {"key without certificate", half_pair,
         tls_context(node_port_) + "--remote-client-cert and --remote-client-key must be used together"},
        {"no CA", no_ca, tls_context(node_port_) + "--remote-ca is required for tls-tcp transport"},
    };
    for (const auto& c : cases) {
        const std::string error = single_attempt_error(c.settings);
        EXPECT_TRUE(error.starts_with(c.prefix)) << c.name << ": " << error;
    }
}

TEST_F(LinkRoute, QuicCarriesCurlByteExactly) {
    const unsigned short port = free_udp_port();
    const udp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
    NodeListener node(rt_, quic_node(address, {at("server.pem"), at("server.key"), {}}));
    start_proxy(route(config::TransportMode::Quic, port, "ca.pem"));
    wait_connected();
    expect_byte_exact_fetches();
    EXPECT_EQ(status()["selected_protocol"], "quic-framed");
    // A dropped QUIC connection lingers for its unacknowledged bytes: let both ends
    // close before the runtime goes, or their tasks are cut off with the connection.
    stop_proxy();
    std::this_thread::sleep_for(transport::quic::graceful_close_linger + 1s);
}

TEST_F(LinkRoute, QuicRefusalsFailTheSlotWithTheirMessages) {
    const unsigned short port = free_udp_port();
    const udp::endpoint address(asio::ip::make_address("127.0.0.1"), port);
    NodeListener node(rt_, quic_node(address, {at("server.pem"), at("server.key"), {}}));
    wait_udp_bound(port);
    const std::string context = "failed to open remote QUIC peer transport at Some(127.0.0.1:" + std::to_string(port) + "): ";

    auto wrong_name = route(config::TransportMode::Quic, port, "ca.pem");
    wrong_name.remote_name = "other.example";
    auto mtls = route(config::TransportMode::Quic, port, "ca.pem");
    mtls.remote_client_cert = at("client.pem");
    mtls.remote_client_key = at("client.key");
    struct Case {
        const char* name;
        ProxySettings settings;
        std::string prefix;
    };
    const Case cases[] = {
        {"foreign CA", route(config::TransportMode::Quic, port, "foreign.pem"),
         context + "failed to connect remote QUIC transport 127.0.0.1:" + std::to_string(port) +
             ": QUIC TLS handshake failed: The certificate is NOT trusted. The certificate issuer is unknown."},
        {"wrong name", wrong_name,
         context + "failed to connect remote QUIC transport 127.0.0.1:" + std::to_string(port) +
             ": QUIC TLS handshake failed: The certificate is NOT trusted. The name in the certificate does not match"},
        {"client certificate", mtls, context + "QUIC mTLS is not implemented yet; use tls-tcp for mTLS"},
    };
    for (const auto& c : cases) {
        const std::string error = single_attempt_error(c.settings);
        EXPECT_TRUE(error.starts_with(c.prefix)) << c.name << ": " << error;
    }
}

}  // namespace
}  // namespace kestovarn::proxy::test
