// Whole quic-native routes in one process against the node's own connection handler:
// curl through SOCKS5H, HTTP CONNECT and absolute-form, byte for byte; a fixed target; a
// pool under parallel load; more flows than the stream limit; the control endpoint; the
// first-byte watchdog against a silent origin and a slow uploader; a node that goes away.
#include <atomic>
#include <set>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "plane_fixture.hpp"

namespace kestovarn::native::test {
namespace {

using kestovarn::test::Origin;

std::string bytes_url(const Origin& o, std::size_t n) {
    return "http://127.0.0.1:" + std::to_string(o.port()) + "/bytes/" + std::to_string(n);
}
// Closes an acceptor that tasks on the io_context wait on, from the test's thread.
void close_on_its_executor(tcp::acceptor& acceptor) {
    std::promise<void> done;
    asio::post(acceptor.get_executor(), [&] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        done.set_value();
    });
    done.get_future().wait();
}

std::string proxy_of(const records::ProxyArgs& a) { return "127.0.0.1:" + std::to_string(a.listen.port); }

TEST_F(QuicPlane, CurlIsByteExactThroughEveryClientKind) {
    Origin origin;
    start_node();
    auto args = route_args();
    start_route(args);
    constexpr std::size_t n = 1024 * 1024 + 7;
    const auto expected = Origin::body_of(n);
    const std::vector<std::vector<std::string>> kinds{
        {"--socks5-hostname", proxy_of(args), bytes_url(origin, n)},
        {"-p", "-x", "http://" + proxy_of(args), bytes_url(origin, n)},
        {"-x", "http://" + proxy_of(args), bytes_url(origin, n)},
    };
    for (const auto& k : kinds) {
        const auto r = curl(k);
        EXPECT_EQ(r.exit_code, 0) << k[0] << ": " << r.err;
        EXPECT_TRUE(r.out == expected) << k[0] << " delivered " << r.out.size() << " bytes";
    }
    const auto doc = status_after_flows(args.control_listen->port);
    EXPECT_EQ(doc["tcp_open_successes"], 3);
    EXPECT_EQ(doc["quic_flow_graceful_closes"], 3);
    EXPECT_EQ(doc["quic_flow_resets"], 0);
    EXPECT_EQ(doc["active_tcp"], 0);
    EXPECT_EQ(doc["active_quic_flows"], 0);
    EXPECT_EQ(doc["last_quic_flow_close_reason"], "tcp relay completed");
    EXPECT_EQ(doc["route_id"], "quic-native:" + proxy_of(args) + ":localhost");
    EXPECT_GE(doc["bytes_remote_to_client"].get<std::uint64_t>(), 3 * n);
    EXPECT_EQ(doc["control_state"], "healthy");
    EXPECT_EQ(doc["quic_profile"]["signals"]["next_bottleneck"], "application_copy");
    EXPECT_EQ(control(args.control_listen->port, " Shutdown \n"), "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    EXPECT_TRUE(route_result().empty());
}

asio::awaitable<std::string> raw_exchange(tcp::endpoint at, std::string request) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(at, asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::string out;
    co_await asio::async_read(s, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return out;
}

TEST_F(QuicPlane, FixedTargetCarriesRawBytes) {
    Origin origin;
    start_node();
    auto args = route_args();
    args.tcp_target = config::TcpTarget{"127.0.0.1", static_cast<std::uint16_t>(origin.port())};
    start_route(args);
    const auto reply = run(raw_exchange(tcp::endpoint(asio::ip::make_address("127.0.0.1"), args.listen.port),
                                        "GET /bytes/5000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The origin's own response comes first: the raw tunnel answers nothing itself.
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 80);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), Origin::body_of(5000));
    EXPECT_EQ(status(args.control_listen->port)["quic_connection_pool_reason"],
              "fixed --tcp-target route keeps one QUIC connection unless explicitly configured");
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
}

TEST_F(QuicPlane, ParallelTransfersSpreadOverThePool) {
    Origin origin;
    start_node();
    auto args = route_args(3);
    start_route(args);
    constexpr std::size_t n = 512 * 1024 + 3;
    std::vector<std::future<kestovarn::test::RunResult>> runs;
    for (int i = 0; i < 16; ++i)
        runs.push_back(std::async(std::launch::async,
                                  [&] { return curl({"--socks5-hostname", proxy_of(args), bytes_url(origin, n)}); }));
    const auto expected = Origin::body_of(n);
    for (auto& f : runs) {
        const auto r = f.get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == expected);
    }
    const auto doc = status_after_flows(args.control_listen->port);
    ASSERT_EQ(doc["quic_connections"].size(), 3u);
    for (const auto& c : doc["quic_connections"]) EXPECT_GT(c["opened_quic_flows"].get<int>(), 0) << c.dump();
    EXPECT_EQ(doc["quic_flow_graceful_closes"], 16);
    EXPECT_EQ(doc["quic_connection_pool_mode"], "workload-aware-pool");
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
}

TEST_F(QuicPlane, ManyFlowsAtOnceOnOneConnectionStayByteExact) {
    // Every flow beside another runs on the node away from its connection's thread.
    Origin origin;
    start_node();
    auto args = route_args(1);
    start_route(args);
    constexpr int flows = 32;
    std::vector<std::future<kestovarn::test::RunResult>> runs;
    for (int i = 0; i < flows; ++i) {
        const std::size_t n = i % 2 ? 300 * 1024 + i : 200 + i;  // transfers among short exchanges
        runs.push_back(std::async(std::launch::async,
                                  [&, n] { return curl({"--socks5-hostname", proxy_of(args), bytes_url(origin, n)}); }));
    }
    for (int i = 0; i < flows; ++i) {
        const auto r = runs[i].get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == Origin::body_of(i % 2 ? 300 * 1024 + i : 200 + i)) << "flow " << i;
    }
    const auto doc = status_after_flows(args.control_listen->port);
    EXPECT_EQ(doc["quic_flow_graceful_closes"], flows);
    EXPECT_EQ(doc["quic_flow_resets"], 0);
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
}

TEST_F(QuicPlane, MoreSequentialFlowsThanTheStreamLimit) {
    Origin origin;
    common::QuicTransportOptions node_options;
    node_options.max_bidi_streams = 4;  // the control stream takes one
    start_node(node_options);
    auto args = route_args();
    start_route(args);
    for (int i = 0; i < 12; ++i) {
        const auto r = curl({"--socks5-hostname", proxy_of(args), bytes_url(origin, 1000 + i)});
        ASSERT_EQ(r.exit_code, 0) << "flow " << i << ": " << r.err;
        EXPECT_TRUE(r.out == Origin::body_of(1000 + i));
    }
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
}

TEST_F(QuicPlane, ControlEndpointAnswersOneLine) {
    start_node();
    auto args = route_args();
    start_route(args);
    const int port = args.control_listen->port;
    EXPECT_EQ(nlohmann::json::parse(control(port, "STATUS\r\n"))["selected_protocol"], "quic-native");
    EXPECT_EQ(nlohmann::json::parse(control(port, ""))["quic_mode"], "native-per-flow");
    const auto unknown = control(port, "stats\n");
    EXPECT_EQ(unknown, "{\n  \"error\": \"unknown command \\\"stats\\\"; expected status or shutdown\",\n  \"ok\": false\n}\n");
    const auto long_line = control(port, std::string(20000, 'x'));
    EXPECT_EQ(long_line, "");  // refused without an answer; the endpoint goes on
    EXPECT_EQ(status(port)["connected"], true);
    EXPECT_EQ(control(port, "shutdown\n"), "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    EXPECT_TRUE(route_result().empty());
}

// Accepts and never sends a byte; keeps every connection until the test ends.
asio::awaitable<void> silent_origin(tcp::acceptor* acceptor, std::shared_ptr<std::vector<tcp::socket>> kept) {
    for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        kept->push_back(std::move(s));
    }
}

TEST_F(QuicPlane, SilentOriginIsStoppedByTheFirstByteWatchdog) {
    timings.first_byte_timeout = 400ms;
    node_first_byte_timeout = 60s;  // the client side's watchdog is the one under test
    start_node();
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto kept = std::make_shared<std::vector<tcp::socket>>();
    asio::co_spawn(acceptor.get_executor(), silent_origin(&acceptor, kept), asio::detached);
    auto args = route_args();
    start_route(args);
    const auto started = std::chrono::steady_clock::now();
    const auto r = curl({"--socks5-hostname", proxy_of(args),
                         "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    const auto doc = status(args.control_listen->port);
    EXPECT_EQ(doc["quic_copy_failures"], 1);
    EXPECT_EQ(doc["quic_flow_resets"], 1);
    EXPECT_EQ(doc["last_quic_flow_close_reason"], "QUIC-native first byte timed out after 0s");
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
    close_on_its_executor(acceptor);
}

// Reads until the client's end of stream, then answers with the byte count.
asio::awaitable<void> count_and_answer(tcp::socket s) {
    std::array<char, 4096> buf;
    std::size_t total = 0;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        total += n;
    }
    const auto reply = "received " + std::to_string(total);
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> counting_origin(tcp::acceptor* acceptor) {
    for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor->get_executor(), count_and_answer(std::move(s)), asio::detached);
    }
}

// A client that sends `chunks` small writes `gap` apart, ends its side, and reads the answer.
asio::awaitable<std::string> slow_upload(tcp::endpoint at, int chunks, std::chrono::milliseconds gap) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(at, asio::use_awaitable);
    asio::steady_timer timer(s.get_executor());
    for (int i = 0; i < chunks; ++i) {
        co_await asio::async_write(s, asio::buffer(std::string(100, 'u')), asio::use_awaitable);
        timer.expires_after(gap);
        co_await timer.async_wait(asio::use_awaitable);
    }
    s.shutdown(tcp::socket::shutdown_send);
    std::string out;
    co_await asio::async_read(s, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return out;
}

TEST_F(QuicPlane, SlowUploadOutlastsTheFirstByteWindow) {
    timings.first_byte_timeout = 400ms;
    node_first_byte_timeout = 400ms;
    start_node();
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(acceptor.get_executor(), counting_origin(&acceptor), asio::detached);
    auto args = route_args();
    args.tcp_target = config::TcpTarget{"127.0.0.1", acceptor.local_endpoint().port()};
    start_route(args);
    // 2.4 s of upload before the destination says anything: six windows, each restarted.
    const auto reply = run(slow_upload(tcp::endpoint(asio::ip::make_address("127.0.0.1"), args.listen.port), 12, 200ms));
    EXPECT_EQ(reply, "received 1200");
    const auto doc = status(args.control_listen->port);
    EXPECT_EQ(doc["quic_copy_failures"], 0);
    EXPECT_EQ(doc["quic_flow_resets"], 0);
    control(args.control_listen->port, "shutdown");
    EXPECT_TRUE(route_result().empty());
    close_on_its_executor(acceptor);
}

TEST_F(QuicPlane, StandaloneRouteEndsWhenTheNodeGoesAway) {
    Origin origin;
    start_node();
    auto args = route_args(2);
    start_route(args);
    ASSERT_EQ(curl({"--socks5-hostname", proxy_of(args), bytes_url(origin, 100)}).exit_code, 0);
    stop_node();
    const auto chain = route_result();
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "every quic-native connection of route quic-native:" + proxy_of(args) + ":localhost has ended");
    // The control endpoint goes with the route (its acceptor closes on its own strand, a
    // moment after the route's result).
    EXPECT_TRUE(kestovarn::test::wait_for_port_closed(args.control_listen->port, 5s));
}

TEST_F(QuicPlane, PoolStartFailsWithTheFirstWorkersError) {
    start_node();
    auto args = route_args();
    args.quic_receive_window = 0;
    EXPECT_EQ(common::error_chain([&] {
                  try {
                      run(start_quic_native_pool(args, timings));
                  } catch (...) {
                      return std::current_exception();
                  }
                  return std::exception_ptr{};
              }()),
              std::vector<std::string>{"quic_receive_window must be greater than zero"});
    args = route_args();
    args.remote_ca.reset();
    try {
        run(start_quic_native_pool(args, timings));
        ADD_FAILURE() << "started without a CA";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "--remote-ca is required for quic-native transport");
    }
}

}  // namespace
}  // namespace kestovarn::native::test
#include "common/log.hpp"
namespace {
[[maybe_unused]] const bool logging_from_env = [] {
    if (const char* f = std::getenv("KVN_TEST_LOG"))
        kestovarn::common::install_logging(kestovarn::common::LogFilter::parse(f), false);
    return true;
}();
}  // namespace
