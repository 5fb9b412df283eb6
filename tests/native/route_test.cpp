// Whole ssh-native routes against a real OpenSSH sshd on loopback: curl through SOCKS5H
// and HTTP CONNECT, parallel transfers compared byte for byte, a fixed TCP target, the
// control endpoint, and an sshd killed and restarted while the route stays up.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "native/ssh_listener.hpp"
#include "native/ssh_status.hpp"
#include "ssh/ssh_test_support.hpp"

namespace kestovarn::native {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t blob_size = 3 * 1024 * 1024 + 17;  // bytes served by the origin
constexpr int runtime_threads = 4;
constexpr auto start_limit = 10s;

// One HTTP/1.1 response with the blob to every request, then close.
asio::awaitable<void> serve_origin(tcp::socket s, const std::string* blob) {
    try {
        asio::streambuf head;
        co_await asio::async_read_until(s, head, "\r\n\r\n", asio::use_awaitable);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(blob->size()) + "\r\nConnection: close\r\n\r\n";
        const std::array<asio::const_buffer, 2> out{asio::buffer(reply), asio::buffer(*blob)};
        co_await asio::async_write(s, out, asio::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
        std::array<char, 256> sink;
        for (;;) co_await s.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::exception&) {
        // the client closed; nothing more to serve
    }
}

asio::awaitable<void> origin_loop(tcp::acceptor& acceptor, const std::string* blob) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve_origin(std::move(s), blob), asio::detached);
    }
}

// Reads a little of what the client sends, then resets the connection.
asio::awaitable<void> read_then_reset(tcp::socket s) {
    std::array<char, 4096> buf;
    co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    s.set_option(asio::socket_base::linger(true, 0));
    boost::system::error_code ignored;
    s.close(ignored);
}

// The blob in small chunks with pauses, after one request head: a transfer that lasts.
asio::awaitable<void> serve_slowly(tcp::socket s, const std::string* blob) {
    try {
        asio::streambuf head;
        co_await asio::async_read_until(s, head, "\r\n\r\n", asio::use_awaitable);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(blob->size()) + "\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
        constexpr std::size_t chunk = 128 * 1024;
        asio::steady_timer pause(s.get_executor());
        for (std::size_t at = 0; at < blob->size(); at += chunk) {
            co_await asio::async_write(s, asio::buffer(blob->data() + at, std::min(chunk, blob->size() - at)),
                                       asio::use_awaitable);
            pause.expires_after(100ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        s.shutdown(tcp::socket::shutdown_send);
    } catch (const std::exception&) {
        // the client went away
    }
}

struct HeldCounts {
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
};

// Holds each connection until the client closes it, counting those still open.
asio::awaitable<void> hold_open(tcp::socket s, HeldCounts* counts) {
    ++counts->accepted;
    ++counts->open;
    std::array<char, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    --counts->open;
}

// Accepts on `acceptor` and runs `serve` on each connection until the acceptor closes.
template <class Serve>
asio::awaitable<void> accept_each(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
}

// A SOCKS5 client: CONNECT to 127.0.0.1:`port` through the proxy, then up to `bytes`
// uploaded until the first write error. True when the proxy granted the CONNECT.
bool socks5_upload(std::uint16_t proxy, std::uint16_t port, std::size_t bytes) {
    asio::io_context local;
    tcp::socket s(local);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), proxy}, ec);
    if (ec) return false;
    const timeval limit{30, 0};  // a stuck write or read fails instead of hanging the test
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                    static_cast<std::uint8_t>(port & 0xff)};
    asio::write(s, asio::buffer(request), ec);
    std::array<std::uint8_t, 12> reply{};
    asio::read(s, asio::buffer(reply), ec);
    if (ec || reply[3] != 0) return false;
    const std::string chunk(256 * 1024, 'u');
    for (std::size_t sent = 0; sent < bytes && !ec;) sent += asio::write(s, asio::buffer(chunk), ec);
    return true;
}

// Exit statuses of programs run side by side, each bounded by its own --max-time.
std::vector<int> run_all(const std::vector<std::vector<std::string>>& commands) {
    std::vector<pid_t> pids;
    for (const auto& c : commands) pids.push_back(kvn_test::spawn(c));
    std::vector<int> codes;
    for (auto pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}

// Whether something listens on the loopback port, found without connecting (a probe
// connection would be served as a client).
bool port_bound(std::uint16_t port) {
    asio::io_context local;
    tcp::acceptor probe(local);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    probe.bind({asio::ip::address_v4::loopback(), port}, ec);
    return ec == asio::error::address_in_use;
}

class NativeRouteTest : public kvn_test::SshdTest {
protected:
    asio::io_context ioc{runtime_threads};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    std::string blob;
    tcp::acceptor origin{ioc};
    std::uint16_t listen_port = kvn_test::free_port();
    std::uint16_t control_port = kvn_test::free_port();
    std::shared_ptr<SshNativeRouteHandle> handle;
    std::atomic<bool> route_done{false};
    std::promise<std::string> route_ended;  // how the route ended, for failure messages
    std::shared_future<std::string> route_end = route_ended.get_future().share();
    pid_t own_sshd = -1;
    fs::path out_dir = tmp / "out";

    void SetUp() override {
        SshdTest::SetUp();
        std::mt19937 rng(12);
        blob.resize(blob_size);
        for (auto& c : blob) c = static_cast<char>(rng());
        origin.open(tcp::v4());
        origin.bind({asio::ip::address_v4::loopback(), 0});
        origin.listen();
        asio::co_spawn(ioc, origin_loop(origin, &blob), asio::detached);
        for (int i = 0; i < runtime_threads; ++i) threads.emplace_back([this] { ioc.run_for(kvn_test::io_limit); });
        fs::create_directories(out_dir);
    }

    void TearDown() override {
        if (handle) handle->request_shutdown();
        if (handle) kvn_test::eventually([this] { return route_done.load(); }, 5s);
        asio::post(ioc, [this] {
            boost::system::error_code ignored;
            origin.close(ignored);
        });
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        kill_own_sshd();
        handle.reset();
    }

    std::uint16_t origin_port() const { return origin.local_endpoint().port(); }
    std::string origin_url() const { return "http://127.0.0.1:" + std::to_string(origin_port()) + "/blob"; }
    std::string proxy_addr() const { return "127.0.0.1:" + std::to_string(listen_port); }

    records::ProxyArgs route_args() const {
        records::ProxyArgs a;
        a.target = "127.0.0.1";
        a.port = sshd->port();
        a.identity = {user_key.private_key};
        a.known_hosts = known_hosts;
        a.connect_timeout_secs = 10;
        a.remote_transport = config::TransportMode::SshNative;
        a.listen = config::SocketAddr::v4({127, 0, 0, 1}, listen_port);
        a.control_listen = config::SocketAddr::v4({127, 0, 0, 1}, control_port);
        return a;
    }

    void start_route(records::ProxyArgs args) {
        handle = new_route_handle(args);
        asio::co_spawn(ioc, run_ssh_native_listener(std::move(args), handle),
                       [this](std::exception_ptr e) {
                           route_ended.set_value(e ? common::error_line(e) : "ended without an error");
                           route_done = true;
                       });
        ASSERT_TRUE(kvn_test::eventually(
            [this] { return kvn_test::port_accepts(control_port) && port_bound(listen_port); }, start_limit))
            << "route did not start";
    }

    std::vector<std::string> curl(const std::string& out, std::vector<std::string> proxy_opts, const std::string& url) {
        std::vector<std::string> c{"/usr/bin/curl", "-sS", "--fail", "--max-time", "60", "-o", out};
        c.insert(c.end(), proxy_opts.begin(), proxy_opts.end());
        c.push_back(url);
        return c;
    }

    void expect_blob(const fs::path& file) {
        const auto got = kvn_test::read_file(file);
        EXPECT_EQ(got.size(), blob.size()) << file;
        EXPECT_TRUE(got == blob) << file << " differs";
    }

    // Writes `request` to a loopback port, returns everything read until the peer closes.
    static std::string exchange(std::uint16_t port, const std::string& request) {
        asio::io_context local;
        tcp::socket s(local);
        s.connect({asio::ip::address_v4::loopback(), port});
        asio::write(s, asio::buffer(request));
        std::string answer;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(answer), ec);
        return answer;
    }

    std::string control(const std::string& line) { return exchange(control_port, line + "\n"); }

    nlohmann::json status_now() { return nlohmann::json::parse(control("status")); }

    // The document once every relay has ended and been counted (bounded wait).
    nlohmann::json status() {
        nlohmann::json doc;
        kvn_test::eventually([&] { return (doc = status_now())["active_tcp"] == 0; }, 5s);
        return doc;
    }

    void start_own_sshd() {
        const auto dir = tmp / "sshd";
        own_sshd = kvn_test::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()}, dir / "own.log");
        ASSERT_TRUE(kvn_test::eventually([this] { return kvn_test::port_accepts(sshd->port()); }, start_limit))
            << "sshd did not restart";
    }

    void kill_own_sshd() {
        if (own_sshd <= 0) return;
        for (auto pid : kvn_test::descendants(own_sshd)) ::kill(pid, SIGKILL);
        ::kill(own_sshd, SIGKILL);
        ::waitpid(own_sshd, nullptr, 0);
        own_sshd = -1;
    }
};
KVN_SUITE_LABELS(NativeRouteTest);

TEST_F(NativeRouteTest, CurlThroughSocks5hAndHttpConnectIsByteExact) {
    start_route(route_args());
    const std::vector<std::vector<std::string>> cmds{
        curl((out_dir / "socks").string(), {"--socks5-hostname", proxy_addr()}, origin_url()),
        curl((out_dir / "connect").string(), {"-p", "-x", "http://" + proxy_addr()}, origin_url()),
        curl((out_dir / "absolute").string(), {"-x", "http://" + proxy_addr()}, origin_url()),
    };
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(run_all({cmds[i]}), std::vector<int>{0})
            << cmds[i][6] << (route_done ? "; route: " + route_end.get() : "");
        expect_blob(cmds[i][6]);
    }
    const auto doc = status();
    EXPECT_EQ(doc["connected"], true);
    EXPECT_EQ(doc["total_tcp"], 3);
    EXPECT_EQ(doc["tcp_open_successes"], 3);
    EXPECT_EQ(doc["graceful_closes"], 3);
    EXPECT_EQ(doc["active_tcp"], 0);
    EXPECT_EQ(doc["active_ssh_channels"], 0);
    EXPECT_EQ(doc["ssh_session_growth_events"], 1);  // serial flows stay on the warm primary
    EXPECT_EQ(doc["first_byte_samples"], 3);
    EXPECT_GE(doc["bytes_remote_to_client"].get<std::uint64_t>(), 3 * blob.size());
    EXPECT_EQ(doc["last_close_reason"], "tcp relay completed");
}

TEST_F(NativeRouteTest, SixteenParallelTransfersSpreadOverThePool) {
    start_route(route_args());
    std::vector<std::vector<std::string>> cmds;
    for (int i = 0; i < 16; ++i)
        cmds.push_back(curl((out_dir / ("p" + std::to_string(i))).string(),
                            {"--socks5-hostname", proxy_addr()}, origin_url()));
    EXPECT_EQ(run_all(cmds), std::vector<int>(16, 0));
    for (const auto& c : cmds) expect_blob(c[6]);
    const auto doc = status();
    EXPECT_EQ(doc["tcp_open_successes"], 16);
    // A burst on a cold pool grows it to its limit, and every session carries flows.
    EXPECT_EQ(doc["active_ssh_sessions"], 2);
    EXPECT_EQ(doc["ssh_session_growth_events"], 2);
    for (const auto& w : doc["workers"]) EXPECT_GT(w["opened_channels"].get<int>(), 0) << w;
    EXPECT_EQ(doc["ssh_session_connect_failures"], 0);
    EXPECT_EQ(doc["active_ssh_channels"], 0);
}

TEST_F(NativeRouteTest, BurstOnAColdPoolOfFourUsesEverySession) {
    auto args = route_args();
    args.ssh_session_pool_size = 4;
    start_route(args);
    std::vector<std::vector<std::string>> cmds;
    for (int i = 0; i < 16; ++i)
        cmds.push_back(curl((out_dir / ("b" + std::to_string(i))).string(), {"--socks5-hostname", proxy_addr()},
                            origin_url()));
    EXPECT_EQ(run_all(cmds), std::vector<int>(16, 0));
    const auto doc = status();
    EXPECT_EQ(doc["active_ssh_sessions"], 4);
    for (const auto& w : doc["workers"]) EXPECT_GT(w["opened_channels"].get<int>(), 0) << w;
}

TEST_F(NativeRouteTest, UploadsIntoAResettingDestinationLeaveTheRouteUp) {
    tcp::acceptor resetting(ioc, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ioc, accept_each(resetting, read_then_reset), asio::detached);
    const auto port = resetting.local_endpoint().port();
    start_route(route_args());
    constexpr std::size_t upload_bytes = 20 * 1024 * 1024;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<bool>> uploads;
        for (int i = 0; i < 16; ++i)
            uploads.push_back(std::async(std::launch::async, socks5_upload, listen_port, port, upload_bytes));
        for (auto& u : uploads) u.get();
    }
    // Still serving: a fresh transfer arrives whole, and every channel was given back.
    const auto out = (out_dir / "after").string();
    EXPECT_EQ(run_all({curl(out, {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{0});
    expect_blob(out);
    const auto doc = status();
    EXPECT_EQ(doc["active_ssh_channels"], 0);
    EXPECT_EQ(doc["active_tcp"], 0);
    std::promise<void> closed;
    asio::post(ioc, [&] {
        resetting.close();
        closed.set_value();
    });
    closed.get_future().wait();
}

TEST_F(NativeRouteTest, FixedTcpTargetForwardsRawBytes) {
    auto args = route_args();
    args.tcp_target = config::TcpTarget{"127.0.0.1", origin_port()};
    start_route(args);
    const auto out = (out_dir / "raw").string();
    EXPECT_EQ(run_all({curl(out, {}, "http://" + proxy_addr() + "/blob")}), std::vector<int>{0});
    expect_blob(out);

    // A client that sends its request and closes its sending side still gets everything.
    asio::io_context local;
    tcp::socket s(local);
    s.connect({asio::ip::address_v4::loopback(), listen_port});
    asio::write(s, asio::buffer(std::string("GET /blob HTTP/1.1\r\nHost: x\r\n\r\n")));
    s.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    ASSERT_GE(answer.size(), blob.size());
    EXPECT_TRUE(answer.compare(answer.size() - blob.size(), blob.size(), blob) == 0);

    const auto doc = status();
    EXPECT_EQ(doc["graceful_closes"], 2);
    EXPECT_EQ(doc["ssh_session_pool_size"], 1);
    EXPECT_EQ(doc["ssh_session_pool_reason"], "implicit ssh-native single-session default for fixed --tcp-target routes");
}

TEST_F(NativeRouteTest, FailedOpenAnswersEachClientKindAndUdpIsRefused) {
    start_route(route_args());
    const auto closed_port = kvn_test::free_port();
    const auto closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    // curl exit 97: the SOCKS5 proxy refused the connect.
    EXPECT_EQ(run_all({curl("/dev/null", {"--socks5-hostname", proxy_addr()}, closed)}), std::vector<int>{97});
    EXPECT_EQ(exchange(listen_port, "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n")
                  .substr(0, 26),
              "HTTP/1.1 502 Bad Gateway\r\n");
    auto doc = status();
    EXPECT_EQ(doc["tcp_open_failures"], 2);
    EXPECT_EQ(doc["ssh_channel_open_failures"], 2);
    EXPECT_EQ(doc["active_ssh_channels"], 0);
    EXPECT_EQ(doc["link"]["health"]["control_health"], "degraded");
    EXPECT_FALSE(doc["last_error"].is_null());
    EXPECT_GE(doc["workers"][0]["open_failures"].get<int>(), 1);
    EXPECT_FALSE(doc["workers"][0]["last_failure_age_ms"].is_null());

    asio::io_context local;
    tcp::socket s(local);
    s.connect({asio::ip::address_v4::loopback(), listen_port});
    const std::uint8_t hello[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};  // greeting + UDP ASSOCIATE
    asio::write(s, asio::buffer(hello));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
    EXPECT_EQ(reply[3], 7);  // command not supported, then closed
}

TEST_F(NativeRouteTest, SilentHostFailsWithinTheConnectTimeoutWithoutBlockingStatus) {
    tcp::acceptor silent(ioc, {asio::ip::address_v4::loopback(), 0});
    std::vector<tcp::socket> held;  // accepted, never answered
    std::mutex held_mutex;
    silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
        if (ec) return;
        std::lock_guard lock(held_mutex);
        held.push_back(std::move(s));
    });
    auto args = route_args();
    args.port = silent.local_endpoint().port();
    // Long enough that the status below is read while the connect still waits, even in a
    // sanitized build.
    args.connect_timeout_secs = 5;
    start_route(args);
    const auto pid = kvn_test::spawn(curl("/dev/null", {"--socks5-hostname", proxy_addr()}, origin_url()));
    // Once the silent host holds the session's connection, the connect waits out its time-out.
    ASSERT_TRUE(kvn_test::eventually(
        [&] {
            std::lock_guard lock(held_mutex);
            return !held.empty();
        },
        10s))
        << "the session never reached the silent host";
    // Answered before the connect's time-out ended: the attempt is counted, its failure not yet.
    const auto during = status_now();
    EXPECT_EQ(during["connected"], false);
    EXPECT_EQ(during["ssh_session_connect_attempts"], 1);
    EXPECT_EQ(during["ssh_session_connect_failures"], 0) << "the status waited for the connect";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 97);
    const auto doc = status_now();
    EXPECT_EQ(doc["ssh_session_connect_attempts"], 1);
    EXPECT_EQ(doc["ssh_session_connect_failures"], 1);
    EXPECT_EQ(doc["tcp_open_failures"], 1);
    EXPECT_FALSE(doc["last_error"].is_null());
    // Closed on the runtime and waited for: the locals must outlive the handlers.
    std::promise<void> closed;
    asio::post(ioc, [&] {
        boost::system::error_code ignored;
        silent.close(ignored);
        std::lock_guard lock(held_mutex);
        held.clear();
        closed.set_value();
    });
    closed.get_future().wait();
}

TEST_F(NativeRouteTest, ConnectFailureShowsItsCauses) {
    sshd->stop();
    start_route(route_args());
    EXPECT_EQ(run_all({curl("/dev/null", {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{97});
    const auto error = status_now()["last_error"].get<std::string>();
    EXPECT_NE(error.find("failed to connect SSH target"), std::string::npos) << error;
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
}

TEST_F(NativeRouteTest, ShutdownLetsRelaysInProgressFinish) {
    tcp::acceptor slow(ioc, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ioc, accept_each(slow, [this](tcp::socket c) { return serve_slowly(std::move(c), &blob); }),
                   asio::detached);
    start_route(route_args());
    const auto out = (out_dir / "slow").string();
    const auto pid = kvn_test::spawn(curl(out, {"--socks5-hostname", proxy_addr()},
                                          "http://127.0.0.1:" + std::to_string(slow.local_endpoint().port()) + "/"));
    kvn_test::eventually([this] { return status_now()["first_byte_samples"] != 0; }, 20s);
    EXPECT_EQ(control("shutdown"), "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    kvn_test::eventually([this] { return !kvn_test::port_accepts(control_port); }, 5s);
    EXPECT_FALSE(kvn_test::port_accepts(listen_port));  // no new clients
    EXPECT_FALSE(route_done);                            // while the relay runs
    int code = 0;
    ::waitpid(pid, &code, 0);
    EXPECT_EQ(WEXITSTATUS(code), 0);
    expect_blob(out);  // the tail arrived after the shutdown
    EXPECT_TRUE(kvn_test::eventually([this] { return route_done.load(); }, 10s));
    std::promise<void> closed;
    asio::post(ioc, [&] {
        slow.close();
        closed.set_value();
    });
    closed.get_future().wait();
}

TEST_F(NativeRouteTest, HungSessionIsReplacedAfterATimedOutOpen) {
    auto args = route_args();
    args.connect_timeout_secs = 2;
    start_route(args);
    EXPECT_EQ(run_all({curl("/dev/null", {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{0});
    sshd->pause_sessions();
    // The open on the hung session times out; the next CONNECT finds it unanswering,
    // ends it and rides a new one.
    EXPECT_EQ(run_all({curl("/dev/null", {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{97});
    const auto out = (out_dir / "after").string();
    EXPECT_EQ(run_all({curl(out, {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{0});
    expect_blob(out);
    sshd->resume_sessions();
    const auto doc = status();
    EXPECT_EQ(doc["active_ssh_sessions"], 1);
    EXPECT_EQ(doc["ssh_session_growth_events"], 2);
}

TEST_F(NativeRouteTest, OpenGivenUpIsClosedOnTheServerOnceAnswered) {
    HeldCounts held;
    tcp::acceptor holder(ioc, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ioc, accept_each(holder, [&held](tcp::socket c) { return hold_open(std::move(c), &held); }),
                   asio::detached);
    const auto dest = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port()) + "/";
    auto args = route_args();
    args.connect_timeout_secs = 1;
    start_route(args);
    EXPECT_EQ(run_all({curl("/dev/null", {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{0});
    sshd->pause_sessions();
    EXPECT_EQ(run_all({curl("/dev/null", {"--socks5-hostname", proxy_addr()}, dest)}), std::vector<int>{97});
    // The server now opens the forwarded connection and confirms a channel nobody waits
    // for any more: it must be closed again.
    sshd->resume_sessions();
    kvn_test::eventually([&held] { return held.accepted != 0 && held.open == 0; }, 20s);
    EXPECT_EQ(held.accepted.load(), 1);
    EXPECT_EQ(held.open.load(), 0);
    std::promise<void> closed;
    asio::post(ioc, [&] {
        holder.close();
        closed.set_value();
    });
    closed.get_future().wait();
}

TEST_F(NativeRouteTest, ShutdownStopsBothListeners) {
    start_route(route_args());
    EXPECT_EQ(control("Shutdown"), "{\"ok\":true,\"message\":\"shutdown requested\"}\n");
    EXPECT_TRUE(kvn_test::eventually([this] { return route_done.load(); }, 5s));
    EXPECT_TRUE(kvn_test::eventually([this] { return !kvn_test::port_accepts(control_port); }, 5s));
    EXPECT_FALSE(kvn_test::port_accepts(listen_port));
}

TEST_F(NativeRouteTest, SshdRestartIsSurvivedOnFreshSessions) {
    sshd->stop();
    start_own_sshd();
    start_route(route_args());
    const auto first = (out_dir / "before").string();
    EXPECT_EQ(run_all({curl(first, {"--socks5-hostname", proxy_addr()}, origin_url())}), std::vector<int>{0});
    expect_blob(first);
    const auto sessions_before = status()["workers"][0]["session_id"].get<int>();

    kill_own_sshd();
    start_own_sshd();
    std::vector<std::vector<std::string>> cmds;
    for (int i = 0; i < 4; ++i)
        cmds.push_back(curl((out_dir / ("after" + std::to_string(i))).string(),
                            {"--socks5-hostname", proxy_addr()}, origin_url()));
    EXPECT_EQ(run_all(cmds), std::vector<int>(4, 0));
    for (const auto& c : cmds) expect_blob(c[6]);
    const auto doc = status();
    EXPECT_GE(doc["ssh_session_growth_events"].get<int>(), 2);
    for (const auto& w : doc["workers"]) EXPECT_NE(w["session_id"].get<int>(), sessions_before);
}

}  // namespace
}  // namespace kestovarn::native
