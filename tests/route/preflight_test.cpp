// The preflight against real sockets. Loopback is skipped by rule, so probes aim at the
// IPv4-mapped form of 127.0.0.1, which is not loopback to the preflight but reaches a
// listener on 127.0.0.1. The QUIC probe meets a real QUIC peer listener with the KVN1
// accepting handshake.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "route/preflight.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "test_pki.hpp"
#include "transport/quic/listener.hpp"

namespace kestovarn::route {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using transport::quic::test::TestPki;

SocketAddr mapped(int port) { return *SocketAddr::parse("[::ffff:127.0.0.1]:" + std::to_string(port)); }

class Preflight : public ::testing::Test {
protected:
    ~Preflight() override {
        stop_->store(true);
        if (listener_.valid()) listener_.wait_for(10s);
        runtime_.drain();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return runtime_.run(std::move(op), 60s);
    }

    // A QUIC peer listener on 127.0.0.1 answering the KVN1 handshake as "quic-peer".
    int start_quic_listener() {
        // Not a port the kernel picked: a parallel test's QUIC client, bound to port 0,
        // could get that one before the listener binds it.
        const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(kestovarn::test::free_port()));
        auto server = std::make_shared<transport::HandshakeServer>();
        server->node = "quic-peer";
        server->serve = [](transport::PeerLink link, asio::ip::tcp::endpoint) -> asio::awaitable<void> {
            char buf[256];
            try {
                for (;;) co_await link.stream.read_some(asio::buffer(buf));
            } catch (const std::exception&) {
            }
        };
        std::shared_ptr<const transport::HandshakeServer> shared = server;
        transport::quic::QuicListenerContext context;
        context.handler = [shared](asio::ip::udp::endpoint remote,
                                   transport::quic::QuicConnection conn) -> asio::awaitable<void> {
            co_await transport::quic::serve_quic_framed_connection(remote, std::move(conn), shared);
        };
        context.shutdown = [flag = stop_]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!flag->load()) {
                t.expires_after(20ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        };
        const auto& pki = TestPki::get();
        listener_ = asio::co_spawn(ioc,
                                   transport::quic::run_quic_transport_listener(
                                       address, {pki.server_cert_pem, pki.server_key_pem, {}}, std::move(context)),
                                   asio::use_future);
        EXPECT_TRUE(kestovarn::test::wait_for_udp_bound(address.port())) << "the QUIC listener did not bind";
        return address.port();
    }

    RouteProxySettings quic_settings(int port) {
        RouteProxySettings s;
        s.remote_quic = mapped(port);
        s.remote_ca = TestPki::get().ca_pem;
        s.remote_name = "localhost";
        return s;
    }

private:
    // Every connection's own end runs out before the context and its services go.
    kestovarn::test::DrainedRuntime runtime_{2, 20s};

protected:
    asio::io_context& ioc = runtime_.ioc();
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::future<void> listener_;
};

TEST_F(Preflight, TcpProbes) {
    asio::ip::tcp::acceptor open(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const int listening = open.local_endpoint().port();
    int closed;
    {
        asio::ip::tcp::acceptor gone(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        closed = gone.local_endpoint().port();
    }
    struct Case {
        SocketAddr address;
        std::optional<bool> reachable;
        std::string status;
    };
    const Case cases[] = {
        {mapped(listening), true, "reachable"},
        {mapped(closed), false, "connect-failed"},
        {*SocketAddr::parse("127.0.0.1:" + std::to_string(listening)), std::nullopt, "skipped"},
        {*SocketAddr::parse("127.8.9.10:1"), std::nullopt, "skipped"},
        {*SocketAddr::parse("[::1]:1"), std::nullopt, "skipped"},
    };
    for (const auto& c : cases) {
        auto r = run(probe_tcp_endpoint("tls-tcp", c.address, preflight_probe_timeout));
        EXPECT_EQ(r.protocol, "tls-tcp");
        EXPECT_EQ(r.endpoint, c.address.to_string());
        EXPECT_EQ(r.reachable, c.reachable) << c.address.to_string();
        EXPECT_EQ(r.status, c.status) << c.address.to_string() << ": " << r.message;
    }
    auto refused = run(probe_tcp_endpoint("plain-tcp", mapped(closed), preflight_probe_timeout));
    EXPECT_NE(refused.message.find("refused"), std::string::npos) << refused.message;
    EXPECT_EQ(preflight_result_json(refused),
              (json{{"endpoint", "[::ffff:127.0.0.1]:" + std::to_string(closed)},
                    {"message", refused.message},
                    {"protocol", "plain-tcp"},
                    {"reachable", false},
                    {"status", "connect-failed"}}));
}

TEST_F(Preflight, QuicProbeAgainstARealPeerListener) {
    const int port = start_quic_listener();
    auto ok = run(probe_quic_endpoint(mapped(port), preflight_probe_timeout, quic_settings(port)));
    EXPECT_EQ(ok.status, "reachable") << ok.message;
    EXPECT_EQ(ok.message, "QUIC handshake succeeded before route start; remote node quic-peer");
    EXPECT_EQ(ok.reachable, true);

    auto wrong_name = quic_settings(port);
    wrong_name.remote_name = "not-this-host.example";
    auto foreign = quic_settings(port);
    foreign.remote_ca = TestPki::get().foreign_ca_pem;
    auto missing = quic_settings(port);
    missing.remote_ca = "/nonexistent/ca.pem";
    auto no_ca = quic_settings(port);
    no_ca.remote_ca.reset();
    auto mtls = quic_settings(port);
    mtls.remote_client_key = "/etc/key.pem";
    auto zero = quic_settings(port);
    zero.quic_idle_timeout_secs = 0;
    struct Case {
        const char* name;
        RouteProxySettings settings;
        std::string status;
        std::string message_start;
    };
    const Case cases[] = {
        {"wrong name", wrong_name, "handshake-failed", "failed to connect QUIC preflight endpoint [::ffff:127.0.0.1]:"},
        {"foreign CA", foreign, "handshake-failed", "failed to connect QUIC preflight endpoint [::ffff:127.0.0.1]:"},
        {"missing CA file", missing, "probe-config-error", "failed to load QUIC probe CA /nonexistent/ca.pem: "},
        {"no CA", no_ca, "skipped", "QUIC handshake probe requires --remote-ca or profile remote_ca"},
        {"mTLS route", mtls, "skipped", "QUIC mTLS probing is not implemented yet"},
        {"zero option", zero, "probe-config-error",
         "invalid QUIC probe transport config: quic_idle_timeout_secs must be greater than zero"},
    };
    for (const auto& c : cases) {
        auto r = run(probe_quic_endpoint(mapped(port), preflight_probe_timeout, c.settings));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.message;
        EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << c.name << ": " << r.message;
        EXPECT_EQ(r.reachable, c.status == "skipped" ? std::nullopt : std::optional<bool>(false)) << c.name;
    }
    // Nothing answers on a closed UDP port: the handshake runs out of its 750 ms.
    asio::ip::udp::socket quiet(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int silent = quiet.local_endpoint().port();
    auto timed_out = run(probe_quic_endpoint(mapped(silent), preflight_probe_timeout, quic_settings(silent)));
    EXPECT_EQ(timed_out.status, "handshake-failed");
    EXPECT_NE(timed_out.message.find("timed out after 750 ms"), std::string::npos) << timed_out.message;
}

TEST_F(Preflight, ReportAndWrittenBackFields) {
    asio::ip::tcp::acceptor open(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const int listening = open.local_endpoint().port();
    int closed;
    {
        asio::ip::tcp::acceptor gone(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        closed = gone.local_endpoint().port();
    }
    auto response = [] { return json{{"route_id", "r"}, {"direction", "d"}, {"owner", "o"}, {"mode", "m"}}; };

    // No direct endpoint: two SSH entries, no verdict.
    RouteProxySettings none;
    auto doc = response();
    run([&]() -> asio::awaitable<void> { co_await run_route_preflight(doc, none); }());
    ASSERT_EQ(doc["preflight"]["results"].size(), 2u);
    EXPECT_EQ(doc["preflight"]["results"][0]["endpoint"], "127.0.0.1:19080");
    EXPECT_EQ(doc["preflight"]["results"][1]["endpoint"], nullptr);
    EXPECT_EQ(doc["preflight"]["timeout_ms"], 750);
    EXPECT_TRUE(doc["preflight"]["recommended_fallback"].is_null());
    EXPECT_EQ(doc["preflight"]["repair_hint"], "none");
    EXPECT_EQ(none.preflight_selected_reason, "no failing direct peer transport was observed before route start");
    EXPECT_TRUE(doc.contains("decision_chain"));

    // A missing CA file and nothing else: one failure, ssh-native recommended.
    RouteProxySettings bad_ca;
    bad_ca.remote_quic = mapped(closed);
    bad_ca.remote_ca = "/nonexistent/ca.pem";
    bad_ca.allow_plain_tcp = true;  // remote_tcp stays at the loopback default: skipped
    doc = response();
    run([&]() -> asio::awaitable<void> { co_await run_route_preflight(doc, bad_ca); }());
    EXPECT_EQ(doc["preflight"]["recommended_fallback"], "ssh-native");
    EXPECT_EQ(doc["preflight"]["results"][1]["status"], "skipped");
    EXPECT_EQ(doc["preflight"]["repair_hint"], "use ssh-native fallback, or publish a peer endpoint reachable from this client");
    EXPECT_EQ(bad_ca.preflight_recommended_fallback, "ssh-native");
    ASSERT_EQ(bad_ca.preflight_candidate_failures.size(), 1u);
    EXPECT_EQ(doc["decision_chain"]["topology"]["class"], "ssh-only");

    // QUIC fails, TLS reachable: no recommendation, the mixed hint.
    RouteProxySettings mixed = bad_ca;
    mixed.remote_tls = mapped(listening);
    doc = response();
    run([&]() -> asio::awaitable<void> { co_await run_route_preflight(doc, mixed); }());
    EXPECT_TRUE(doc["preflight"]["recommended_fallback"].is_null());
    EXPECT_EQ(doc["preflight"]["selected_reason"], "at least one direct peer transport was reachable before route start");
    EXPECT_EQ(doc["preflight"]["repair_hint"],
              "publish a reachable peer endpoint, adjust firewall/NAT, or switch to an SSH fallback transport");
    EXPECT_EQ(doc["preflight"]["candidate_failures"].size(), 1u);
    EXPECT_EQ(doc["decision_chain"]["topology"]["class"], "direct-reachable");

    // A second run replaces everything; a document that is not an object gets no key.
    json not_object = json::array();
    run([&]() -> asio::awaitable<void> { co_await run_route_preflight(not_object, bad_ca); }());
    EXPECT_EQ(not_object, json::array());
    bad_ca.remote_quic.reset();
    run([&]() -> asio::awaitable<void> { co_await run_route_preflight(not_object, bad_ca); }());
    EXPECT_FALSE(bad_ca.preflight_recommended_fallback);
    EXPECT_TRUE(bad_ca.preflight_candidate_failures.empty());
    EXPECT_EQ(bad_ca.preflight_repair_hint, "none");
}

}  // namespace
}  // namespace kestovarn::route
