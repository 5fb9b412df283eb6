// The deploy transport against a "remote host" (loopback sshd): direct-tcpip links to a
// framed listener sharing one SSH session, and curl through a proxy whose bridge slots
// run over SSH exec (the helper copied over first) and over SSH direct-tcpip.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>

#include "deploy/ssh_links.hpp"
#include "proxy/entry.hpp"
#include "remote_host.hpp"
#include "remote_user.hpp"
#include "support/process.hpp"

namespace {

using namespace kvn_test;
using namespace kestovarn;
namespace asio = boost::asio;
using protocol::TransportProtocol;

const std::string token = "deploy-test-token";

// The SSH-based connectors of a route, all over one deploy transport.
proxy::BridgeTransports ssh_transports(std::shared_ptr<deploy::DeployTransport> dt) {
    auto t = proxy::default_bridge_transports();
    t.connectors[TransportProtocol::SshExec] = [dt](const proxy::ProxySettings&,
                                                    std::string) -> asio::awaitable<transport::PeerLink> {
        co_return co_await deploy::open_exec_link(*dt);
    };
    t.connectors[TransportProtocol::SshDirect] = [dt](const proxy::ProxySettings& s,
                                                      std::string node) -> asio::awaitable<transport::PeerLink> {
        deploy::SshDirectSettings direct{s.remote_tcp, s.remote_token, s.connect_timeout_secs};
        co_return co_await deploy::connect_ssh_direct_transport(std::move(direct), std::move(node), *dt);
    };
    return t;
}

// One proxy route run on its own thread; stopped through its control listener.
class ProxyRun {
public:
    explicit ProxyRun(records::ProxyArgs args) : control_port_(test::free_port()) {
        args.control_listen = config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(control_port_));
        auto dt = std::make_shared<deploy::DeployTransport>(std::make_shared<const records::ProxyArgs>(args));
        done_ = asio::co_spawn(ioc_, proxy::run_proxy(args, ssh_transports(std::move(dt))), asio::use_future);
        thread_ = std::thread([this] { ioc_.run_for(io_limit); });
    }
    ~ProxyRun() {
        if (test::wait_for_port(control_port_)) send_shutdown();
        if (done_.wait_for(io_limit) != std::future_status::ready) ioc_.stop();
        thread_.join();
    }

private:
    void send_shutdown() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(control_port_));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const char request[] = "shutdown";
            (void)!::write(fd, request, sizeof request - 1);
            ::shutdown(fd, SHUT_WR);
            char buf[256];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        }
        ::close(fd);
    }

    int control_port_;
    asio::io_context ioc_;
    std::future<void> done_;
    std::thread thread_;
};

class LinkTest : public RemoteHostTest {
protected:
    test::Origin origin;

    records::ProxyArgs route(config::TransportMode mode, int listen_port) const {
        auto args = proxy_args();
        args.remote_transport = mode;
        args.listen = config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(listen_port));
        args.no_reconnect = false;
        args.reconnect_delay_secs = 1;
        return args;
    }

    // A route to the helper listener on `listener_port`, the helper uploaded every time.
    records::ProxyArgs deployed_route(config::TransportMode mode, int listen_port, int listener_port) const {
        auto args = route(mode, listen_port);
        args.remote_tcp = config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(listener_port));
        args.remote_token = token;
        args.deploy = config::DeployPolicy::Always;
        args.remote_path = (remote_home / "helper" / "kestovarn").string();
        args.remote_bin = fs::path(kvn_test::uploaded_program());
        return args;
    }

    // The first request may wait for the helper upload (hundreds of megabytes in a sanitizer
    // build); retry loops pass a shorter limit so that a stuck attempt leaves room for more.
    std::string curl(int proxy_port, int max_secs = 90) const {
        auto r = test::run({"curl", "-sS", "--max-time", std::to_string(max_secs), "--socks5-hostname",
                            "127.0.0.1:" + std::to_string(proxy_port),
                            "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
                           std::chrono::seconds(max_secs + 10));
        return r.exit_code == 0 ? r.out : "curl failed: " + r.err;
    }

    // The remote helper's framed TCP listener, on the remote host's loopback.
    test::Process start_listener(int port) const {
        test::Process p({KVN_REMOTE_HELPER, "remote", "--tcp-listen", "127.0.0.1:" + std::to_string(port), "--token",
                         token},
                        (tmp / "listener.log").string());
        EXPECT_TRUE(test::wait_for_port(port));
        return p;
    }
};
KVN_SUITE_LABELS(LinkTest);

TEST_F(LinkTest, DirectLinksShareOneSshSession) {
    const int port = test::free_port();
    auto listener = start_listener(port);
    auto args = proxy_args();
    args.remote_tcp = config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
    args.remote_token = token;
    auto task = [](records::ProxyArgs a) -> asio::awaitable<std::vector<transport::PeerLink>> {
        deploy::DeployTransport dt(std::make_shared<const records::ProxyArgs>(a));
        std::vector<transport::PeerLink> links;
        for (int i = 0; i < 2; ++i) {
            deploy::SshDirectSettings direct{a.remote_tcp, a.remote_token, a.connect_timeout_secs};
            links.push_back(co_await deploy::connect_ssh_direct_transport(std::move(direct), "test@host", dt));
        }
        for (auto& l : links) l.stream.close();
        co_return links;
    };
    auto links = run_awaitable(task(args));
    ASSERT_EQ(links.size(), 2u);
    for (const auto& l : links) {
        EXPECT_EQ(l.protocol, TransportProtocol::SshDirect);
        EXPECT_TRUE(l.channel_open_ms.has_value());
        EXPECT_TRUE(l.handshake_ms.has_value());
    }
    EXPECT_EQ(logins(), 1u);
}

TEST_F(LinkTest, DirectLinkRefusedTokenIsAnError) {
    const int port = test::free_port();
    auto listener = start_listener(port);
    auto args = proxy_args();
    args.remote_tcp = config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
    auto task = [](records::ProxyArgs a) -> asio::awaitable<void> {
        deploy::DeployTransport dt(std::make_shared<const records::ProxyArgs>(a));
        deploy::SshDirectSettings direct{a.remote_tcp, std::string("wrong"), a.connect_timeout_secs};
        co_await deploy::connect_ssh_direct_transport(std::move(direct), "test@host", dt);
    };
    EXPECT_NE(error_of([&] { run_awaitable(task(args)); }), "no error");
}

TEST_F(LinkTest, CurlThroughExecHelperCopiedOnceThenSkipped) {
    const fs::path remote_file = remote_home / "helper" / "kestovarn";
    LogCapture logs({"kestovarn::deploy::helper"});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const int listen = test::free_port();
        auto args = route(config::TransportMode::Exec, listen);
        args.connect_timeout_secs = 60;  // the upload of a sanitizer build takes a while
        args.deploy = config::DeployPolicy::Always;
        args.remote_path = remote_file.string();
        args.remote_bin = fs::path(kvn_test::uploaded_program());
        ProxyRun proxy(args);
        ASSERT_TRUE(test::wait_for_port(listen));
        EXPECT_EQ(curl(listen), "hello\n");
    }
    EXPECT_TRUE(same_contents(remote_file, kvn_test::uploaded_program()));
    EXPECT_EQ(logs.count_starting("info uploading remote helper"), 1u);
    EXPECT_EQ(logs.count_starting("info remote helper already matches local sidecar; skipping upload"), 1u);
}

TEST_F(LinkTest, CurlThroughDirectTcpipToRunningListener) {
    const int port = test::free_port();
    auto listener = start_listener(port);
    const int listen = test::free_port();
    auto args = route(config::TransportMode::Tcp, listen);
    args.remote_tcp = config::SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port));
    args.remote_token = token;
    ProxyRun proxy(args);
    ASSERT_TRUE(test::wait_for_port(listen));
    EXPECT_EQ(curl(listen), "hello\n");
    EXPECT_EQ(curl(listen), "hello\n");
}

// Bridge slots over exec and direct-tcpip reconnect their SSH client after the sshd
// restarts (every session it served ends), with the slot's own backoff.
TEST_F(LinkTest, ExecAndDirectRoutesComeBackAfterSshdRestart) {
    const int port = test::free_port();
    auto listener = start_listener(port);
    for (const auto mode : {config::TransportMode::Exec, config::TransportMode::Tcp}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const int listen = test::free_port();
        auto args = deployed_route(mode, listen, port);
        args.connect_timeout_secs = 60;  // the upload of a sanitizer build takes a while
        ProxyRun proxy(args);
        ASSERT_TRUE(test::wait_for_port(listen));
        EXPECT_EQ(curl(listen), "hello\n");
        sshd->restart();
        std::string answer;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             answer != "hello\n" && std::chrono::steady_clock::now() < until;) {
            answer = curl(listen, 20);
            if (answer != "hello\n") std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_EQ(answer, "hello\n");
    }
}

// A session whose server stops answering (its per-connection process stopped) is
// given up: opens on it time out or keep-alives go unanswered, and the bridge slot comes
// back over a new session while the old one stays stopped.
class HungSessionTest : public LinkTest, public ::testing::WithParamInterface<config::TransportMode> {};
KVN_SUITE_LABELS(HungSessionTest);

TEST_P(HungSessionTest, RouteComesBackOverANewSession) {
    const int port = test::free_port();
    auto listener = start_listener(port);
    const int listen = test::free_port();
    auto args = deployed_route(GetParam(), listen, port);
    // A short open time-out finds the hung session of a direct link; an exec link's connect
    // carries the helper upload, and its hung session is found by unanswered keep-alives.
    args.connect_timeout_secs = GetParam() == config::TransportMode::Exec ? 60 : 3;
    ProxyRun proxy(args);
    ASSERT_TRUE(test::wait_for_port(listen));
    EXPECT_EQ(curl(listen), "hello\n");
    const auto logins_before = logins();
    sshd->pause_sessions();
    std::string answer;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
         answer != "hello\n" && std::chrono::steady_clock::now() < until;) {
        answer = curl(listen, 20);
        if (answer != "hello\n") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(answer, "hello\n");
    EXPECT_GT(logins(), logins_before);
    sshd->resume_sessions();
}

INSTANTIATE_TEST_SUITE_P(ExecAndDirect, HungSessionTest,
                         ::testing::Values(config::TransportMode::Exec, config::TransportMode::Tcp),
                         [](const auto& info) { return info.param == config::TransportMode::Exec ? "Exec" : "Tcp"; });

}  // namespace

