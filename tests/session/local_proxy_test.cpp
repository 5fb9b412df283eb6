// The local proxy check against small scripted proxies on loopback: what counts as an
// answer, what as a request for credentials, and what the user reads otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "remote/support.hpp"
#include "session/local_proxy.hpp"

namespace kestovarn::session {
namespace {

using namespace remote::test;
using ::testing::StartsWith;

struct Script {
    std::size_t request_bytes;  // read before answering; 0: the whole request head
    std::string reply;          // then closed; "never": no answer at all
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
};

asio::awaitable<void> scripted_session(tcp::socket client, Script script) {
    // Named results: g++ 12 mishandles a co_await in either arm of a conditional.
    std::string seen;
    if (script.request_bytes) seen = co_await read_n(client, script.request_bytes);
    else seen = co_await read_head(client);
    *script.seen = seen;
    if (script.reply == "never") {
        co_await read_all(client);
        co_return;
    }
    co_await write_str(client, script.reply);
}

Handler scripted(Script script) {
    return [script](tcp::socket s) { return scripted_session(std::move(s), script); };
}

struct Case {
    std::string scheme;
    std::string reply;
    std::optional<std::string> blocker;  // none: the proxy serves
    std::string error;                   // the start of last_error, "{}" the proxy's address
};

TEST(LocalProxyCheck, AnswersAndRefusals) {
    const std::string auth = "local proxy requires authentication; kestovarn connects without credentials";
    const Case cases[] = {
        {"http", "HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt, ""},
        {"http", "HTTP/1.0 500 Unable to connect\r\nServer: x\r\n\r\n", std::nullopt, ""},
        {"http", "HTTP/1.1 403", std::nullopt, ""},
        {"http", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", "local_proxy_requires_auth", auth},
        {"http", "", "local_proxy_unreachable", "local proxy at {} closed the connection without an HTTP status line"},
        {"http", "SSH-2.0-OpenSSH_9.2\r\n", "local_proxy_unreachable",
         "local proxy at {} did not answer as an HTTP proxy: SSH-2.0-OpenSSH_9.2"},
        {"http", "never", "local_proxy_unreachable", "local proxy at {} did not answer within 1s"},
        {"socks5h", std::string("\x05\x00", 2), std::nullopt, ""},
        {"socks5", std::string("\x05\xff", 2), "local_proxy_requires_auth", auth},
        {"socks5h", "\x05\x02", "local_proxy_unreachable", "local proxy at {} did not answer as a SOCKS5 proxy: 05 02"},
        {"socks5h", "HTTP/1.1 400", "local_proxy_unreachable", "local proxy at {} did not answer as a SOCKS5 proxy: 48 54"},
        {"socks5h", "\x05", "local_proxy_unreachable", "local proxy at {} closed the connection during the SOCKS5 greeting"},
        {"socks5h", "never", "local_proxy_unreachable", "local proxy at {} did not answer within 1s"},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme + " " + c.reply);
        Script script{c.scheme == "http" ? 0u : 3u, c.reply};
        Server proxy(rt, scripted(script));
        const auto address = fmt::format("127.0.0.1:{}", proxy.port());
        const auto problem = rt.run(check_local_proxy(c.scheme + "://bob:pw@" + address + "/x", std::chrono::seconds(1)));
        if (!c.blocker) {
            EXPECT_FALSE(problem) << problem->last_error;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->blocker, *c.blocker);
            EXPECT_EQ(problem->last_error, fmt::format(fmt::runtime(c.error), address));
        }
        // The check never authenticates, never sends the credentials.
        EXPECT_EQ(*script.seen, c.scheme == "http" ? "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"
                                                   : std::string("\x05\x01\x00", 3));
    }
}

TEST(LocalProxyCheck, NothingListeningGivesTheConnectCause) {
    Runtime rt;
    std::uint16_t port;
    {
        tcp::acceptor a(rt.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    for (const std::string scheme : {"http", "socks5h"}) {
        const auto problem = rt.run(check_local_proxy(fmt::format("{}://u:secret@127.0.0.1:{}", scheme, port), std::chrono::seconds(5)));
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->blocker, "local_proxy_unreachable");
        EXPECT_EQ(problem->last_error, fmt::format("failed to connect 127.0.0.1:{0}; attempts: 127.0.0.1:{0}: Connection "
                                                   "refused (os error 111)",
                                                   port));
    }
}

}  // namespace
}  // namespace kestovarn::session
