// The framed TCP listener in process: token preamble, handshake answers, serving, and
// the errors at start; plus stdio serving in a forked child and the admin envelope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "frames.hpp"
#include "remote/admin.hpp"
#include "remote/remote_command.hpp"
#include "remote/tcp_listener.hpp"
#include "support/process.hpp"
#include "transport/handshake_io.hpp"

namespace kestovarn::remote {
namespace {

using namespace test;
using ::testing::HasSubstr;

std::string failure_of(std::future<void>& f, std::chrono::seconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) return "<still running>";
    try {
        f.get();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "<success>";
}

std::uint16_t free_port(Runtime& rt) {
    tcp::acceptor a(rt.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

class Listener : public ::testing::Test {
protected:
    void start(std::optional<std::string> token) {
        // A port found free can be taken by a parallel test before the listener binds it;
        // then the listener ends with its bind error and another port is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = free_port(rt);
            served = asio::co_spawn(asio::make_strand(rt.ioc()),
                                    run_remote_tcp_listener({asio::ip::make_address("127.0.0.1"), port}, token),
                                    asio::use_future);
            if (wait_until_accepting() && served.wait_for(50ms) != std::future_status::ready) return;
            if (served.valid() && served.wait_for(0ms) == std::future_status::ready) {
                try {
                    served.get();
                } catch (const std::exception&) {
                }
            }
        }
        FAIL() << "listener did not come up";
    }
    bool wait_until_accepting() {
        for (int i = 0; i < 200; ++i) {
            asio::io_context probe;
            tcp::socket s(probe);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) return true;
            if (served.wait_for(0ms) == std::future_status::ready) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    Runtime rt{3};
    std::uint16_t port = 0;
    std::future<void> served;
};

TEST_F(Listener, RequiresATokenBeforeBinding) {
    auto port = free_port(rt);
    auto f = asio::co_spawn(rt.ioc(), run_remote_tcp_listener({asio::ip::make_address("127.0.0.1"), port}, std::nullopt),
                            asio::use_future);
    EXPECT_EQ(failure_of(f), "the framed TCP transport requires a shared token (--token)");
}

TEST_F(Listener, BindFailureIsTheSystemError) {
    tcp::acceptor busy(rt.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto f = asio::co_spawn(rt.ioc(), run_remote_tcp_listener(busy.local_endpoint(), "t"), asio::use_future);
    EXPECT_EQ(failure_of(f), "Address already in use (os error 98)");
}

asio::awaitable<std::string> connect_and_echo(std::uint16_t port, std::optional<std::string> token,
                                              std::uint16_t origin) {
    transport::TcpClientSettings settings{{asio::ip::make_address("127.0.0.1"), port}, std::move(token), 5};
    auto link = co_await transport::connect_tcp_transport(settings, "test-node");
    transport::FrameReader reader;
    transport::FrameWriteScratch scratch;
    p::PeerFrame open = p::OpenTcp{1, "127.0.0.1", origin, std::nullopt};
    co_await transport::write_frame(open, link.stream, scratch);
    auto result = co_await read_with_limit(reader, link.stream, 20s);
    p::PeerFrame data = p::Data{1, p::SharedBytes::copy_of(std::string_view("x"))};
    co_await transport::write_frame(data, link.stream, scratch);
    std::string got;
    while (got.size() < 4) {
        auto f = co_await read_with_limit(reader, link.stream, 20s);
        if (!f) break;
        if (auto* d = std::get_if<p::Data>(&*f)) got += d->data.text();
    }
    EXPECT_TRUE(std::get<p::OpenResult>(*result).ok);
    p::PeerFrame close = p::Close{1, "done"};
    co_await transport::write_frame(close, link.stream, scratch);
    for (int i = 0; i < 100; ++i) {
        auto f = co_await read_with_limit(reader, link.stream, 20s);
        if (!f || std::holds_alternative<p::Close>(*f)) break;
    }
    co_return got;
}

TEST_F(Listener, PeerWithTheTokenIsServed) {
    Server origin(rt, echo_origin("hi "));
    start("s3cret");
    EXPECT_EQ(rt.run(connect_and_echo(port, "s3cret", origin.port())), "hi x");
}

// Raw exchange: the preamble bytes as given, a hello, and the welcome (or the end).
asio::awaitable<std::optional<p::PeerWelcome>> raw_handshake(std::uint16_t port, std::string preamble,
                                                             p::PeerHello hello) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto stream = transport::make_tcp_peer_stream(std::move(s));
    try {
        // The far side may have hung up already: a write error counts as no welcome.
        co_await transport::write_all(stream, asio::buffer(preamble));
        co_await transport::write_peer_hello(stream, "write peer hello", hello);
        co_return co_await transport::read_peer_welcome(stream, "read peer welcome");
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

std::string preamble_of(std::string_view token) {
    std::string out{static_cast<char>(token.size() >> 8), static_cast<char>(token.size() & 0xff)};
    return out + std::string(token);
}

p::PeerHello hello_offering(std::vector<p::TransportProtocol> protocols, std::uint16_t version = 1) {
    auto hello = p::make_local_hello("test-node", p::TransportProtocol::Tcp);
    hello.protocols = std::move(protocols);
    hello.version = version;
    return hello;
}

TEST_F(Listener, HandshakeAnswers) {
    using P = p::TransportProtocol;
    start("tok");
    struct Case {
        std::vector<P> offered;
        std::uint16_t version;
        std::optional<P> accepted;
        std::string message;
    };
    const Case cases[] = {
        {{P::Quic, P::Tcp}, 1, P::Tcp, "ok"},
        {{P::Tcp, P::SshDirect}, 1, P::Tcp, "ok"},
        {{P::SshDirect, P::Tcp}, 1, P::SshDirect, "ok"},
        {{P::TlsTcp}, 1, std::nullopt, "no mutually supported peer protocol"},
        {{P::Tcp}, 2, std::nullopt, "unsupported peer version 2; expected 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto welcome = rt.run(raw_handshake(port, preamble_of("tok"), hello_offering(c.offered, c.version)));
        ASSERT_TRUE(welcome);
        EXPECT_EQ(welcome->accepted, c.accepted);
        EXPECT_EQ(welcome->message, c.message);
        EXPECT_EQ(welcome->node, "remote-helper");
        EXPECT_EQ(welcome->binary_version, "0.1.2");
    }
}

TEST_F(Listener, WrongOrMissingTokenGetsNoWelcome) {
    start("tok");
    for (std::string preamble : {preamble_of("bad"), preamble_of(""), preamble_of("tok2"), std::string()}) {
        EXPECT_FALSE(rt.run(raw_handshake(port, preamble, hello_offering({p::TransportProtocol::Tcp}))));
    }
    // The listener goes on serving others.
    Server origin(rt, echo_origin("hi "));
    EXPECT_EQ(rt.run(connect_and_echo(port, "tok", origin.port())), "hi x");
}

TEST_F(Listener, EmptyTokenIsAToken) {
    start("");
    auto welcome = rt.run(raw_handshake(port, preamble_of(""), hello_offering({p::TransportProtocol::Tcp})));
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->accepted, p::TransportProtocol::Tcp);
}

asio::awaitable<bool> silent_peer_is_dropped(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(ex, 20s);
    auto r = co_await (read_all(s) || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

TEST_F(Listener, SilentPeerIsDroppedAfterTheAuthLimit) {
    start("tok");
    EXPECT_TRUE(rt.run(silent_peer_is_dropped(port)));
}

// --- stdio ----------------------------------------------------------------------------

// Runs serve_stdio in a forked child whose stdin and stdout are one end of a socket
// pair; the test speaks frames on the other end.
class StdioChild {
public:
    StdioChild() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(sv[1], 0);
            ::dup2(sv[1], 1);
            ::close(sv[0]);
            ::close(sv[1]);
            asio::io_context io;
            int code = 3;
            // Like the program's entry: the command's end stops the runtime, streams or not.
            asio::co_spawn(io, serve_stdio(), [&](std::exception_ptr e) {
                code = e ? 1 : 0;
                io.stop();
            });
            io.run();
            ::_exit(code);
        }
        ::close(sv[1]);
        fd_ = sv[0];
    }
    ~StdioChild() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The parent's end as a stream on `ex` (ownership passes).
    transport::PeerStream stream(const asio::any_io_executor& ex) {
        tcp::socket s(ex);
        s.assign(tcp::v4(), fd_);  // any stream socket descriptor will do for reads and writes
        fd_ = -1;
        return transport::make_tcp_peer_stream(std::move(s));
    }
    // The child's exit code, or -1 when it is still running after `limit`.
    int wait_exit(std::chrono::seconds limit) {
        int status = 0;
        if (!kestovarn::test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

asio::awaitable<std::string> stdio_exchange(StdioChild& child, std::uint16_t origin) {
    auto stream = child.stream(co_await asio::this_coro::executor);
    transport::FrameReader reader;
    transport::FrameWriteScratch scratch;
    p::PeerFrame open = p::OpenTcp{1, "127.0.0.1", origin, std::nullopt};
    co_await transport::write_frame(open, stream, scratch);
    auto opened = co_await read_with_limit(reader, stream, 20s);
    EXPECT_TRUE(opened && std::get<p::OpenResult>(*opened).ok);
    std::string got;
    while (got.size() < 3) {
        auto f = co_await read_with_limit(reader, stream, 20s);
        if (!f) break;
        if (auto* d = std::get_if<p::Data>(&*f)) got += d->data.text();
    }
    co_await stream.shutdown_write();  // stdin ends between frames
    co_return got;
}

TEST(Stdio, ServesFramesAndEndsCleanlyWithItsInput) {
    // Forked before any thread starts: a child forked beside running threads may inherit a
    // lock one of them held (the allocator's among them) and hang before its first frame.
    StdioChild child;
    Runtime rt;
    Server origin(rt, echo_origin("hi!"));
    EXPECT_EQ(rt.run(stdio_exchange(child, origin.port())), "hi!");
    EXPECT_EQ(child.wait_exit(20s), 0);
}

// --- admin ----------------------------------------------------------------------------

TEST(Admin, FailedIntentPrintsItsReportLineThenFails) {
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        run_remote_admin(std::string("{\"command\":\"git_apply\",\"http_proxy\":null}\n  "));
    } catch (const std::exception& e) {
        error = e.what();
    }
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "git admin intent requires config_path or workspace_path");
    EXPECT_EQ(out,
              "{\"error\":\"git admin intent requires config_path or workspace_path\","
              "\"execution_backend\":\"own_binary\",\"external_action\":{\"class\":\"required_provider\","
              "\"execution_backend\":\"own_binary\",\"fallback_used\":false,\"reason\":\"remote_admin_git_apply "
              "through kestovarn remote admin\"},\"fallback_used\":false,\"kind\":\"remote_admin_git_apply\","
              "\"native_api_available\":true,\"ok\":false}\n");
}

TEST(Admin, SuccessfulReportCarriesData) {
    const nlohmann::json data{{"len", 3}};
    auto report = admin_report(admin_intent_kinds[0], &data, nullptr);
    EXPECT_EQ(report.dump().substr(0, 40), "{\"data\":{\"len\":3},\"execution_backend\":\"o");
    EXPECT_EQ(report["ok"], true);
}

TEST(Admin, BadIntentTextIsRefusedBeforeAnythingIsPrinted) {
    for (std::string text : {"{\"command\":\"status\"} {}", "[]", "{\"command\":\"reboot\"}", "{}", "not json"}) {
        ::testing::internal::CaptureStdout();
        std::string error;
        try {
            run_remote_admin(text);
        } catch (const std::exception& e) {
            error = common::error_line(e);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_THAT(error, ::testing::StartsWith("invalid remote admin intent JSON: ")) << text;
    }
}

// What the request lacks, repeats or names wrongly is its own error: no report line, and
// nothing runs on a value the sender did not mean.
TEST(Admin, RequestErrorsNameTheirCause) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"command":"checksum","path":"a","path":"b"})", "duplicate field `path`"},
        {R"({"command":"status","command":"status"})", "duplicate field `command`"},
        {R"({"command":"bogus"})",
         "unknown variant `bogus`, expected one of `checksum`, `defaults`, `status`, `doctor`, `git_apply`, "
         "`git_cleanup`"},
        {R"({"command":"defaults","preferred_transport":"127.0.0.1:1"})", "missing field `preferred_control`"},
        {R"({"command":"checksum"})", "missing field `path`"},
        {R"({"command":"status","remote_tcp":"nowhere"})", "invalid socket address for field `remote_tcp`: nowhere"},
        {R"({"command":"git_cleanup","workspace_path":7})", "invalid type for field `workspace_path`: expected a string"},
    };
    for (const auto& [text, cause] : cases) {
        ::testing::internal::CaptureStdout();
        std::string error;
        try {
            run_remote_admin(text);
        } catch (const std::exception& e) {
            error = common::error_line(e);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << text;
        EXPECT_EQ(error, "invalid remote admin intent JSON: " + cause) << text;
    }
}

}  // namespace
}  // namespace kestovarn::remote

namespace kestovarn::remote {
namespace {

TEST(RemoteCommand, ModePrecedence) {
    test::Runtime rt;
    auto addr = config::SocketAddr::parse("127.0.0.1:1");
    struct Case {
        RemoteArgs args;
        std::string error;
    };
    const Case cases[] = {
        {{RemoteAdmin{"{\"command\":\"git_cleanup\"}"}, true, addr, "t"},
         "git admin intent requires config_path or workspace_path"},
        {{std::nullopt, false, addr, std::nullopt},
         "the framed TCP transport requires a shared token (--token)"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        auto f = asio::co_spawn(rt.ioc(), run_remote_command(c.args), asio::use_future);
        EXPECT_EQ(failure_of(f), c.error);
        ::testing::internal::GetCapturedStdout();
    }
}

}  // namespace
}  // namespace kestovarn::remote
