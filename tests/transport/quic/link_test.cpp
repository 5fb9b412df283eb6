// The listener and the framed QUIC client together: configuration errors before any
// port opens, KVN1 over the first stream, the client's messages.
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic_fixture.hpp"
#include "common/endpoint.hpp"
#include "transport/pem.hpp"
#include "transport/quic/client.hpp"
#include "transport/quic/listener.hpp"

namespace kestovarn::transport::quic::test {
namespace {

using namespace std::chrono_literals;

// A shutdown signal the listener polls (set from the test thread).
struct Shutdown {
    std::shared_ptr<std::atomic<bool>> set = std::make_shared<std::atomic<bool>>(false);
    ShutdownWait wait() const {
        return [flag = set]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!flag->load()) {
                t.expires_after(20ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        };
    }
};

// The owner's serve function: echoes the link's bytes until its end.
asio::awaitable<void> echo_link(PeerLink link, asio::ip::tcp::endpoint) {
    char buf[65536];
    try {
        for (;;) {
            const auto n = co_await link.stream.read_some(asio::buffer(buf));
            co_await write_all(link.stream, asio::buffer(buf, n));
        }
    } catch (const std::exception&) {
    }
    try {
        co_await link.stream.shutdown_write();
        co_await link.stream.read_some(asio::buffer(buf));  // until the client lets go
    } catch (const std::exception&) {
    }
}

QuicListenerContext framed_context(const Shutdown& shutdown) {
    auto server = std::make_shared<HandshakeServer>();
    server->node = "quic-node";
    server->serve = echo_link;
    std::shared_ptr<const HandshakeServer> shared = server;
    QuicConnectionHandler handler = [shared](udp::endpoint remote, QuicConnection conn) -> asio::awaitable<void> {
        co_await serve_quic_framed_connection(remote, std::move(conn), shared);
    };
    return {std::move(handler), shutdown.wait()};
}

QuicListenerSettings listener_settings() {
    const auto& pki = TestPki::get();
    return {pki.server_cert_pem, pki.server_key_pem, {}};
}

udp::endpoint free_udp_port() {
    asio::io_context ioc;
    udp::socket s(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint();
}

asio::awaitable<std::vector<std::string>> listener_error(udp::endpoint address, QuicListenerSettings settings) {
    Shutdown stop;
    stop.set->store(true);
    try {
        co_await run_quic_transport_listener(address, std::move(settings), framed_context(stop));
    } catch (...) {
        co_return chain_of(std::current_exception());
    }
    co_return std::vector<std::string>{"listened"};
}

TEST_F(QuicTest, ListenerConfigurationFailsBeforeThePortOpens) {
    const auto address = free_udp_port();
    auto only_cert = listener_settings();
    only_cert.tls_key.reset();
    auto zero_idle = listener_settings();
    zero_idle.options.idle_timeout_secs = 0;
    auto no_key = listener_settings();
    no_key.tls_key = TestPki::get().ca_pem;  // certificates only
    struct Case {
        QuicListenerSettings settings;
        std::string first;
    };
    const Case cases[] = {
        {{}, "--tls-cert is required with --quic-transport"},
        {only_cert, "--tls-key is required with --quic-transport"},
        {no_key, "private key PEM " + TestPki::get().ca_pem.string() + " contained no key"},
        {zero_idle, "quic_idle_timeout_secs must be greater than zero"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(listener_error(address, c.settings)).front(), c.first);
        // The port was never bound: we can take it.
        udp::socket probe(ioc);
        boost::system::error_code ec;
        probe.open(udp::v4());
        probe.bind(address, ec);
        EXPECT_FALSE(ec) << c.first;
    }
}

TEST_F(QuicTest, ListenerReportsAPortInUse) {
    udp::socket taken(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto address = taken.local_endpoint();
    const auto chain = run(listener_error(address, listener_settings()));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "failed to bind node QUIC transport listener " + common::endpoint_text(address));
}

QuicClientSettings client_settings(udp::endpoint address) {
    QuicClientSettings settings;
    settings.remote_quic = address;
    settings.remote_ca = TestPki::get().ca_pem;
    settings.connect_timeout_secs = 5;
    return settings;
}

asio::awaitable<std::vector<std::string>> client_error(QuicClientSettings settings) {
    try {
        co_await connect_quic_transport(std::move(settings), "test-client");
    } catch (...) {
        co_return chain_of(std::current_exception());
    }
    co_return std::vector<std::string>{"connected"};
}

class QuicLink : public QuicTest {
protected:
    void SetUp() override {
        address_ = free_udp_port();
        listener_ = asio::co_spawn(
            ioc, run_quic_transport_listener(address_, listener_settings(), framed_context(stop_)), asio::use_future);
        // Wait until the listener answers.
        for (int i = 0; i < 100; ++i) {
            if (run(client_error(client_settings(address_))).front() == "connected") return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "listener did not come up";
    }
    void TearDown() override {
        stop_.set->store(true);
        listener_.get();
    }

    udp::endpoint address_;
    Shutdown stop_;
    std::future<void> listener_;
};

asio::awaitable<std::string> echo_over_link(PeerLink& link, std::string text) {
    co_await write_all(link.stream, asio::buffer(text));
    std::string back(text.size(), '\0');
    co_await read_exact(link.stream, asio::buffer(back));
    co_return back;
}

TEST_F(QuicLink, FramedLinkCarriesBytesAfterTheHandshake) {
    auto [protocol, reply] = run([this]() -> asio::awaitable<std::pair<protocol::TransportProtocol, std::string>> {
        auto link = co_await connect_quic_transport(client_settings(address_), "test-client");
        auto text = co_await echo_over_link(link, "framed bytes");
        co_return std::pair{link.protocol, text};
    }());
    EXPECT_EQ(protocol, protocol::TransportProtocol::Quic);
    EXPECT_EQ(reply, "framed bytes");
}

TEST_F(QuicLink, ClientMessagesFollowTheSettings) {
    const auto text = common::endpoint_text(address_);
    auto no_address = client_settings(address_);
    no_address.remote_quic.reset();
    auto no_ca = client_settings(address_);
    no_ca.remote_ca.reset();
    auto mtls = client_settings(address_);
    mtls.remote_ca = "/nonexistent/ca.pem";  // refused before the CA file is read
    mtls.remote_client_key = "/nonexistent/key.pem";
    auto wrong_name = client_settings(address_);
    wrong_name.remote_name = "otherhost";
    auto bad_name = client_settings(address_);
    bad_name.remote_name = "not a host";
    auto foreign = client_settings(address_);
    foreign.remote_ca = TestPki::get().foreign_ca_pem;
    struct Case {
        QuicClientSettings settings;
        std::string first;
    };
    const Case cases[] = {
        {no_address, "--remote-quic is required for quic transport"},
        {no_ca, "--remote-ca is required for quic transport"},
        {mtls, "QUIC mTLS is not implemented yet; use tls-tcp for mTLS"},
        {wrong_name, "failed to connect remote QUIC transport " + text},
        {foreign, "failed to connect remote QUIC transport " + text},
        {bad_name, "failed to create QUIC connect request"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(client_error(c.settings)).front(), c.first);
}

TEST_F(QuicTest, ZeroConnectTimeoutWaitsOneSecond) {
    udp::socket silent(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto settings = client_settings(silent.local_endpoint());
    settings.connect_timeout_secs = 0;
    EXPECT_EQ(run(client_error(settings)),
              std::vector<std::string>{"remote QUIC transport " + common::endpoint_text(silent.local_endpoint()) +
                                       " timed out after 1s"});
}

TEST_F(QuicLink, LinksOutliveTheListenersShutdown) {
    auto link = std::make_shared<std::optional<PeerLink>>();
    EXPECT_EQ(run([this, link]() -> asio::awaitable<std::string> {
                  link->emplace(co_await connect_quic_transport(client_settings(address_), "test-client"));
                  co_return co_await echo_over_link(**link, "before");
              }()),
              "before");
    stop_.set->store(true);
    listener_.get();
    listener_ = std::async([] {});
    EXPECT_EQ(run([link]() -> asio::awaitable<std::string> { co_return co_await echo_over_link(**link, "after"); }()),
              "after");
    auto late = client_settings(address_);
    late.connect_timeout_secs = 1;
    EXPECT_NE(run(client_error(late)).front(), "connected");
    link->reset();
}

// A peer that completes the QUIC handshake and never opens a stream is let go after
// the first-stream deadline instead of holding its connection for good.
TEST_F(QuicTest, APeerThatOpensNoStreamIsDroppedAfterTheDeadline) {
    const auto address = free_udp_port();
    Shutdown stop;
    auto ended = std::make_shared<std::promise<std::vector<std::string>>>();
    auto server = std::make_shared<HandshakeServer>();
    server->node = "quic-node";
    server->serve = echo_link;
    std::shared_ptr<const HandshakeServer> shared = server;
    QuicConnectionHandler handler = [shared, ended](udp::endpoint remote,
                                                    QuicConnection conn) -> asio::awaitable<void> {
        try {
            co_await serve_quic_framed_connection(remote, std::move(conn), shared);
            ended->set_value({"served"});
        } catch (...) {
            ended->set_value(chain_of(std::current_exception()));
        }
    };
    auto listener = asio::co_spawn(
        ioc, run_quic_transport_listener(address, listener_settings(), {std::move(handler), stop.wait()}),
        asio::use_future);
    auto result = ended->get_future();
    std::optional<QuicClientConnection> idle;
    for (int i = 0; i < 100 && !idle; ++i) {
        try {
            idle.emplace(run(create_quic_client_endpoint(load_certificates_pem(TestPki::get().ca_pem), "connect",
                                                         2s, address, "localhost", {})));
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(idle);
    ASSERT_EQ(result.wait_for(40s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::vector<std::string>{"accept first QUIC peer stream timed out after 10s"});
    stop.set->store(true);
    idle.reset();
    listener.get();
}

}  // namespace
}  // namespace kestovarn::transport::quic::test
