// An in-process quic-native plane: a QUIC listener on 127.0.0.1 whose connections go to
// the node's handler (or a test's own), origins on loopback, and routes started and
// stopped like the `proxy` command's, all on one io_context run by a few threads.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/socket_addr.hpp"
#include "native/quic_listener.hpp"
#include "native/quic_node.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "transport/pem.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/listener.hpp"
#include "transport/quic/test_pki.hpp"

namespace kestovarn::native::test {

namespace asio = boost::asio;
namespace tq = transport::quic;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto op_limit = 60s;

inline config::SocketAddr loopback(int port) {
    return config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
}

// Connections of the test's QUIC listener, kept so a test can take the node away.
struct NodeConnections {
    std::mutex mutex;
    std::vector<tq::QuicConnection> live;
    void add(tq::QuicConnection c) {
        std::lock_guard lock(mutex);
        live.push_back(std::move(c));
    }
    void close_all() {
        std::lock_guard lock(mutex);
        for (auto& c : live) c.close(0, "node stopped");
        live.clear();
    }
};

inline asio::awaitable<void> accept_loop(tq::QuicServerEndpoint* server,
                                         std::shared_ptr<const tq::QuicConnectionHandler> handler,
                                         std::shared_ptr<NodeConnections> connections) {
    while (auto incoming = co_await server->accept()) {
        connections->add(*incoming);
        auto ex = incoming->get_executor();
        asio::co_spawn(ex, tq::serve_quic_incoming_connection(std::move(*incoming), handler), asio::detached);
    }
}

class QuicPlane : public ::testing::Test {
protected:
    ~QuicPlane() override {
        stop_node();
        runtime_.drain();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return runtime_.run(std::move(op), op_limit);
    }

    // The node's side with the real handler, or `handler` in its place.
    void start_node(common::QuicTransportOptions options = {}, tq::QuicConnectionHandler handler = {}) {
        const auto& pki = tq::test::TestPki::get();
        const std::vector<tq::Der> chain{pki.server_cert_der};
        server_ = std::make_unique<tq::QuicServerEndpoint>(tq::QuicServerEndpoint::bind(
            ioc.get_executor(), tq::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
            tq::build_quic_server_config(chain, transport::PrivateKeyDer{transport::PrivateKeyDer::Kind::Pkcs8, pki.server_key_der},
                                         options)));
        if (!handler) {
            service = std::make_shared<QuicPeerService>();
            service->node = "test-node";
            service->first_byte_timeout = node_first_byte_timeout;
            handler = quic_peer_connection_handler(service);
        }
        node_connections = std::make_shared<NodeConnections>();
        asio::co_spawn(ioc, accept_loop(server_.get(), std::make_shared<const tq::QuicConnectionHandler>(std::move(handler)),
                                        node_connections),
                       asio::detached);
    }
    int node_port() const { return server_->local_endpoint().port(); }
    // Stops accepting and ends every connection, as a node that went away.
    void stop_node() {
        if (!server_) return;
        server_->stop_accepting();
        node_connections->close_all();
        server_.reset();
    }

    records::ProxyArgs route_args(std::uint64_t pool = 1) {
        records::ProxyArgs a;
        a.target = "node";
        a.listen = loopback(kestovarn::test::free_port());
        a.control_listen = loopback(kestovarn::test::free_port());
        a.remote_transport = config::TransportMode::QuicNative;
        a.remote_quic = loopback(node_port());
        a.remote_ca = tq::test::TestPki::get().ca_pem;
        a.remote_name = "localhost";
        a.transport_pool_size = pool;
        a.connect_timeout_secs = 10;
        return a;
    }

    // Starts the route; its result arrives in `route_done`.
    void start_route(const records::ProxyArgs& a) {
        route_done = asio::co_spawn(ioc, run_quic_native_proxy(a, timings), asio::use_future);
        ASSERT_TRUE(kestovarn::test::wait_for_port(a.listen.port, 20s)) << "route did not start";
        if (a.control_listen) {
            ASSERT_TRUE(kestovarn::test::wait_for_port(a.control_listen->port, 20s));
        }
    }
    // The route's result: empty when it ended without error, else the error chain.
    std::vector<std::string> route_result(std::chrono::seconds limit = 30s) {
        if (route_done.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "route did not end";
            std::abort();
        }
        try {
            route_done.get();
        } catch (...) {
            return common::error_chain(std::current_exception());
        }
        return {};
    }

    // One control request line and the whole answer.
    static std::string control(int port, const std::string& line) {
        asio::io_context local;
        tcp::socket s(local);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
        // The endpoint may close on a refused line while it is still being sent: then the
        // answer is whatever arrived before.
        boost::system::error_code ec;
        if (!line.empty()) asio::write(s, asio::buffer(line), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);
        std::string out;
        asio::read(s, asio::dynamic_buffer(out), ec);
        return out;
    }
    static nlohmann::json status(int port) { return nlohmann::json::parse(control(port, "status\n")); }
    // The status once every flow has ended: a flow is counted closed when its relay ends,
    // a moment after its client has had every byte (the end still crosses the link).
    static nlohmann::json status_after_flows(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        nlohmann::json doc;
        kestovarn::test::eventually([&] { return (doc = status(port))["active_quic_flows"] == 0; }, limit);
        return doc;
    }

private:
    kestovarn::test::DrainedRuntime runtime_{4, 20s};

protected:
    asio::io_context& ioc = runtime_.ioc();
    QuicNativeTimings timings;
    std::chrono::milliseconds node_first_byte_timeout{15000};
    std::shared_ptr<QuicPeerService> service;
    std::shared_ptr<NodeConnections> node_connections;
    std::future<void> route_done;

private:
    std::unique_ptr<tq::QuicServerEndpoint> server_;
};

// curl through the route; stdout and the exit code.
inline kestovarn::test::RunResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestovarn::test::run(argv, 90s);
}

}  // namespace kestovarn::native::test
