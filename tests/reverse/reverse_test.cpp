// Reverse mode against a "remote host" (loopback sshd): curl on the SSH host's side uses
// the reverse SOCKS5H listener and reaches an origin through this side; the retry loop;
// the far-side listener on its own.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <variant>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "deploy/remote_host.hpp"
#include "reverse/remote_listener.hpp"
#include "reverse/reverse_mode.hpp"
#include "support/process.hpp"
#include "transport/frame_io.hpp"
#include "transport/tcp.hpp"

namespace {

using namespace kvn_test;
using namespace kestovarn;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string reverse_target = "kestovarn::reverse";

config::SocketAddr loopback(int port) { return config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port)); }

TEST(ReverseCommand, QuotedForPosixHostsOnly) {
    const auto listen = loopback(1080);
    const auto posix = reverse::reverse_bridge_command("/tmp/a'b", config::RemotePlatform::Auto, listen);
    EXPECT_TRUE(posix.starts_with("p='/tmp/a'\\''b'; ")) << posix;
    EXPECT_TRUE(posix.ends_with("; exec \"$p\" remote --stdio --reverse-socks '127.0.0.1:1080'")) << posix;
    EXPECT_EQ(reverse::reverse_bridge_command("%TEMP%\\k.exe", config::RemotePlatform::Windows, listen),
              "%TEMP%\\k.exe remote --stdio --reverse-socks 127.0.0.1:1080");
    EXPECT_STREQ(reverse::reverse_connect_timeout_error(0).what(), "reverse bridge connection timed out after 0s");
}

TEST(ReverseCommand, DerivedArgumentsAreFixedForOneExecBridge) {
    records::ReverseTaskArgs args;
    args.target = "host";
    args.remote_path = "/p";
    const auto p = reverse::reverse_proxy_args(args);
    EXPECT_EQ(p.remote_transport, config::TransportMode::Exec);
    EXPECT_EQ(p.transport_pool_size, 1u);
    EXPECT_EQ(p.pool_policy, "large");
    EXPECT_EQ(p.remote_path, "/p");
    EXPECT_FALSE(p.remote_token);
}

TEST(ReverseMode, NoReconnectEndsAfterOneFailedAttempt) {
    LogCapture logs({reverse_target});
    records::ReverseTaskArgs args;
    args.target = "127.0.0.1";
    args.port = static_cast<std::uint16_t>(free_port());  // nothing listens there
    args.no_reconnect = true;
    args.connect_timeout_secs = 5;
    run_awaitable(reverse::run_reverse_mode(config::ConfigFile{}, args));
    EXPECT_EQ(logs.count_starting("warning failed to connect reverse bridge error="), 1u);
    EXPECT_EQ(logs.count_starting("warning retrying"), 0u);
}

// The far side on its own: a listener that cannot bind fails at once with its address, and
// tells the near side so over the link (its standard error may reach nobody).
TEST(ReverseListener, BindFailureNamesTheAddressAndIsToldOverTheLink) {
    auto task = []() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor taken(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::acceptor link_acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket a(ex);
        co_await a.async_connect(link_acceptor.local_endpoint(), asio::use_awaitable);
        auto near = transport::make_tcp_peer_stream(co_await link_acceptor.async_accept(asio::use_awaitable));
        auto listen = loopback(taken.local_endpoint().port());
        std::string error = "no error";
        try {
            co_await reverse::run_reverse_socks_listener(listen, transport::make_tcp_peer_stream(std::move(a)));
        } catch (const std::exception& e) {
            error = common::error_line(e);
        }
        transport::FrameReader reader;
        auto frame = co_await reader.read(near);
        const auto* told = frame ? std::get_if<protocol::Log>(&*frame) : nullptr;
        co_return std::make_pair(error, told ? told->text : std::string("no Log frame"));
    };
    const auto [error, told] = run_awaitable(task());
    EXPECT_EQ(error.rfind("failed to bind remote reverse SOCKS listener 127.0.0.1:", 0), 0u) << error;
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
    EXPECT_EQ(told, error);
}

TEST(ReverseListener, EndsCleanlyWhenTheLinkCloses) {
    auto task = []() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor link_acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket near(ex);
        co_await near.async_connect(link_acceptor.local_endpoint(), asio::use_awaitable);
        auto far = co_await link_acceptor.async_accept(asio::use_awaitable);
        near.close();  // the local side goes away
        co_await reverse::run_reverse_socks_listener(loopback(0), transport::make_tcp_peer_stream(std::move(far)));
        co_return true;
    };
    EXPECT_TRUE(run_awaitable(task()));
}

class ReverseTest : public RemoteHostTest {};
KVN_SUITE_LABELS(ReverseTest);

TEST_F(ReverseTest, RemoteClientReachesOriginThroughThisSide) {
    test::Origin origin;
    const int listen = test::free_port();
    records::ReverseTaskArgs args;
    args.target = "127.0.0.1";
    args.port = sshd->port();
    args.identity = {user_key.private_key};
    args.known_hosts = known_hosts;
    args.remote_listen = loopback(listen);
    args.deploy = config::DeployPolicy::Always;
    args.remote_path = (remote_home / "helper" / "kestovarn").string();
    args.remote_bin = fs::path(KVN_REMOTE_HELPER);
    // The connect includes uploading the helper, a sanitized build's of which is ~700 MB.
    args.connect_timeout_secs = 90;
    args.reconnect_delay_secs = 1;

    LogCapture logs({reverse_target});
    asio::io_context ioc;
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(ioc, reverse::run_reverse_mode(config::ConfigFile{}, args),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    std::thread runner([&] { ioc.run_for(io_limit); });
    const bool up = test::wait_for_port(listen, std::chrono::seconds(100));
    std::string out = "listener not up";
    if (up) {
        // curl stands on the SSH host's side: the sshd session's loopback listener.
        auto r = test::run({"curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(listen),
                            "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
                           std::chrono::seconds(30));
        out = r.exit_code == 0 ? r.out : "curl failed: " + r.err;
    }
    // The owner cancels the task, as the daemon does when it stops the route.
    asio::post(ioc, [&] { cancel.emit(asio::cancellation_type::terminal); });
    if (done.wait_for(io_limit) != std::future_status::ready) ioc.stop();
    runner.join();
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(logs.count_starting("info reverse SOCKS bridge connected; local machine is now egress remote_listen=127.0.0.1:" +
                                  std::to_string(listen)),
              1u);
}

}  // namespace
