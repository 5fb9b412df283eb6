// The egress connector against real loopback servers: an origin, and small upstream
// HTTP CONNECT and SOCKS5 proxies scripted by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "remote/egress.hpp"
#include "remote/egress_endpoint.hpp"
#include "support.hpp"

namespace kestovarn::remote {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "<no error>";
}

// --- URL handling ---------------------------------------------------------------

struct EndpointCase {
    std::string rest;
    std::uint16_t default_port;
    std::string host;
    std::uint16_t port;
};

TEST(EgressProxyEndpoint, ParsesHostAndPort) {
    const EndpointCase cases[] = {
        {"gw:3128/path?x", 8080, "gw", 3128},
        {"[::1]", 8080, "::1", 8080},
        {"[::1]:9", 8080, "::1", 9},
        {"::1", 8080, "::1", 8080},
        {"user:secret@gw:1081", 1080, "gw", 1081},
        {"a@b@gw", 1080, "gw", 1080},
        {"gw", 1080, "gw", 1080},
        {"gw:+0", 1080, "gw", 0},
        {"gw:65535#frag", 1080, "gw", 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(parse_egress_proxy_endpoint(c.rest, c.default_port), (EgressProxyEndpoint{c.host, c.port}));
    }
}

TEST(EgressProxyEndpoint, RefusesBadAuthorities) {
    const std::pair<std::string, std::string> cases[] = {
        {"gw:", "invalid proxy port in gw:: cannot parse integer from empty string"},
        {"gw:70000", "invalid proxy port in gw:70000: number too large to fit in target type"},
        {"gw:-1", "invalid proxy port in gw:-1: invalid digit found in string"},
        {":3128", "proxy endpoint is missing a host in :3128"},
        {"[]", "proxy endpoint is missing a host in []"},
        {"", "proxy endpoint is missing a host in "},
        {"/path", "proxy endpoint is missing a host in /path"},
        {"[::1", "invalid bracketed IPv6 proxy endpoint [::1"},
        {"[::1]x", "invalid IPv6 proxy endpoint suffix in [::1]x"},
        // User information never shows in a message.
        {"bob:hunter2@gw:x", "invalid proxy port in gw:x: invalid digit found in string"},
    };
    for (const auto& [rest, expected] : cases) {
        SCOPED_TRACE(rest);
        EXPECT_EQ(error_of([&] { parse_egress_proxy_endpoint(rest, 8080); }), expected);
    }
}

TEST(EgressProxyEndpoint, DisplayDropsUserInformationOnly) {
    EXPECT_EQ(displayable_proxy_url("http://gw:3128/x"), "http://gw:3128/x");
    EXPECT_EQ(displayable_proxy_url("socks5h://bob:pw@gw:1081/x"), "socks5h://gw:1081");
    EXPECT_EQ(displayable_proxy_url("HTTP://bob:pw@gw"), "HTTP://gw");
    EXPECT_EQ(displayable_proxy_url(""), "");
}

TEST(EgressAddresses, Ipv4FirstThenAdjacentDuplicatesDropped) {
    auto ep = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 80); };
    auto out = order_resolved_addresses({ep("::1"), ep("::2"), ep("10.0.0.1"), ep("10.0.0.1"), ep("::1")});
    EXPECT_EQ(out, (std::vector<tcp::endpoint>{ep("10.0.0.1"), ep("::1"), ep("::2"), ep("::1")}));
}

// --- Connections ----------------------------------------------------------------

// A port on loopback where nothing listens.
std::uint16_t closed_port(Runtime& rt) {
    tcp::acceptor a(rt.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Connects through the connector, sends `out`, half-closes, and returns all it reads.
asio::awaitable<std::string> exchange(std::string host, std::uint16_t port, std::optional<std::string> proxy,
                                      std::string out) {
    auto sock = co_await connect_egress(std::move(host), port, std::move(proxy));
    tcp::no_delay nd;
    sock.get_option(nd);
    EXPECT_TRUE(nd.value());
    co_await write_str(sock, std::move(out));
    sock.shutdown(tcp::socket::shutdown_send);
    co_return co_await read_all(sock);
}

class Egress : public ::testing::Test {
protected:
    Runtime rt;
    Server origin{rt, echo_origin("hello ")};
};

TEST_F(Egress, DirectToLiteralAndName) {
    EXPECT_EQ(rt.run(exchange("127.0.0.1", origin.port(), std::nullopt, "world")), "hello world");
    EXPECT_EQ(rt.run(exchange("localhost", origin.port(), std::nullopt, "there")), "hello there");
}

TEST_F(Egress, RefusedAddressIsListedInTheAttempts) {
    auto port = closed_port(rt);
    auto err = error_of([&] { rt.run(exchange("127.0.0.1", port, std::nullopt, "")); });
    EXPECT_EQ(err, fmt::format("failed to connect 127.0.0.1:{0}; attempts: 127.0.0.1:{0}: Connection refused (os "
                               "error 111)",
                               port));
}

TEST_F(Egress, UnresolvableNameCarriesTheResolverError) {
    auto err = error_of([&] { rt.run(exchange("no-such-host.invalid", 80, std::nullopt, "")); });
    EXPECT_THAT(err, StartsWith("failed to resolve no-such-host.invalid:80: "));
}

TEST_F(Egress, UnsupportedSchemesQuoteTheUrlWithoutCredentials) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://gw:443", "https://gw:443"},
        {"HTTP://gw", "HTTP://gw"},
        {"", ""},
        {"https://bob:pw@gw:443/x", "https://gw:443"},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(error_of([&] { rt.run(exchange("127.0.0.1", 1, url, "")); }),
                  fmt::format("unsupported egress proxy scheme {}; use http:// or socks5h://", shown));
    }
}

// --- HTTP CONNECT upstream ------------------------------------------------------

struct HttpProxyScript {
    std::string reply;        // sent after the request head
    std::uint16_t origin = 0;  // tunnel to this port after the reply, 0 = close
    std::shared_ptr<std::string> seen = std::make_shared<std::string>();
};

asio::awaitable<void> http_proxy_session(tcp::socket client, HttpProxyScript script) {
    *script.seen = co_await read_head(client);
    co_await write_str(client, script.reply);
    if (!script.origin) co_return;
    tcp::socket up(client.get_executor());
    co_await up.async_connect({asio::ip::make_address("127.0.0.1"), script.origin}, asio::use_awaitable);
    co_await pipe_both(std::move(client), std::move(up));
}

Handler http_proxy(HttpProxyScript script) {
    return [script](tcp::socket s) { return http_proxy_session(std::move(s), script); };
}

TEST_F(Egress, HttpProxyTunnelsAndLeavesBytesAfterTheBlankLine) {
    HttpProxyScript script{"HTTP/1.1 200 Connection Established\r\n\r\nearly ", origin.port()};
    Server proxy(rt, http_proxy(script));
    auto url = fmt::format("http://bob:pw@127.0.0.1:{}/ignored", proxy.port());
    EXPECT_EQ(rt.run(exchange("127.0.0.1", origin.port(), url, "x")), "early hello x");
    EXPECT_EQ(*script.seen, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin.port()));
}

TEST_F(Egress, HttpProxyReplies) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.0 204 No Content\r\n\r\n", ""},
        {"HTTP/1.1 200 OK", ""},  // closes without the blank line: judged on what arrived
        {"HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n",
         "upstream HTTP proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
        {"", "upstream HTTP proxy CONNECT failed: "},
        {"HTTP/1.1 502 Bad\xff\n\n", "upstream HTTP proxy CONNECT failed: HTTP/1.1 502 Bad\xEF\xBF\xBD"},
        {std::string(8192, 'a') + "\r\n\r\n", "upstream HTTP proxy CONNECT failed: " + std::string(8192, 'a')},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply.substr(0, 40));
        Server proxy(rt, http_proxy({reply}));
        auto url = fmt::format("http://127.0.0.1:{}", proxy.port());
        auto run = [&] { rt.run(connect_egress("example.test", 443, url)); };
        EXPECT_EQ(error_of(run), expected.empty() ? "<no error>" : expected);
    }
}

// A name that is empty, holds a control character or a space, or holds colons without
// being an IPv6 address is refused before anything is resolved, connected or written: an
// upstream proxy never sees an injected header line, a second request or a request line
// it cannot split, and a NUL never cuts the name short to a loopback address.
TEST_F(Egress, DestinationNamesThatCouldSmuggleAreRefusedBeforeTheUpstreamHearsAnything) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"example.test:443 HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET http://evil/", "\\x0d\\x0a"},
        {"a\nforged line", "a\\x0aforged line"},
        {"127.0.0.1\0.not-this-host.example"s, "127.0.0.1\\x00.not-this-host.example"},
        {"del\x7fname", "del\\x7fname"},
        {"", "invalid destination name \"\""},
        {"a b.test", "invalid destination name \"a b.test\""},
        {"a:b:80", "invalid destination name \"a:b:80\""},
    };
    HttpProxyScript script{"HTTP/1.1 200 Connection Established\r\n\r\n", origin.port()};
    Server proxy(rt, http_proxy(script));
    const auto url = fmt::format("http://127.0.0.1:{}", proxy.port());
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(common::escape_controls(name));
        for (const std::optional<std::string>& upstream : {std::optional<std::string>(url), std::optional<std::string>()}) {
            const auto err = error_of([&] { rt.run(exchange(name, origin.port(), upstream, "x")); });
            EXPECT_THAT(err, StartsWith("invalid destination name \""));
            EXPECT_THAT(err, HasSubstr(shown));
            EXPECT_EQ(err.find('\n'), std::string::npos);
        }
    }
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(origin.accepted(), 0);
    EXPECT_EQ(*script.seen, "");
}

TEST_F(Egress, UnreachableProxyNamesTheProxyAddress) {
    auto port = closed_port(rt);
    auto err = error_of([&] { rt.run(connect_egress("example.test", 443, fmt::format("http://127.0.0.1:{}", port))); });
    EXPECT_THAT(err, StartsWith(fmt::format("failed to connect 127.0.0.1:{}; attempts: ", port)));
}

// --- SOCKS5 upstream ------------------------------------------------------------

struct SocksScript {
    std::string method_reply = std::string("\x05\x00", 2);
    std::string connect_reply = std::string("\x05\x00\x00\x03\x02gw\x01\xbb", 9);
    std::uint16_t origin = 0;
    std::shared_ptr<std::string> request = std::make_shared<std::string>();
};

asio::awaitable<void> socks_session(tcp::socket client, SocksScript script) {
    auto greeting = co_await read_n(client, 3);
    co_await write_str(client, script.method_reply);
    auto head = co_await read_n(client, 5);
    if (head.size() < 5) co_return;
    auto rest = co_await read_n(client, static_cast<unsigned char>(head[4]) + 2);
    *script.request = greeting + head + rest;
    co_await write_str(client, script.connect_reply);
    if (!script.origin) co_return;
    tcp::socket up(client.get_executor());
    co_await up.async_connect({asio::ip::make_address("127.0.0.1"), script.origin}, asio::use_awaitable);
    co_await pipe_both(std::move(client), std::move(up));
}

Handler socks_proxy(SocksScript script) {
    return [script](tcp::socket s) { return socks_session(std::move(s), script); };
}

TEST_F(Egress, SocksProxyTunnelsWithTheNameAndNoAuthentication) {
    for (std::string scheme : {"socks5h://", "socks5://"}) {
        SCOPED_TRACE(scheme);
        SocksScript script;
        script.origin = origin.port();
        Server proxy(rt, socks_proxy(script));
        auto url = fmt::format("{}bob:pw@127.0.0.1:{}", scheme, proxy.port());
        EXPECT_EQ(rt.run(exchange("127.0.0.1", 0x1234, url, "s")), "hello s");
        EXPECT_EQ(*script.request, std::string("\x05\x01\x00\x05\x01\x00\x03\x09" "127.0.0.1\x12\x34", 19));
    }
}

TEST_F(Egress, SocksProxyBoundAddressFormsAreConsumed) {
    const std::string replies[] = {
        std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
        std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0'),
        std::string("\x05\x00\x00\x03\x00\x00\x50", 7),
    };
    for (const auto& reply : replies) {
        SocksScript script;
        script.connect_reply = reply;
        script.origin = origin.port();
        Server proxy(rt, socks_proxy(script));
        EXPECT_EQ(rt.run(exchange("o", 1, fmt::format("socks5h://127.0.0.1:{}", proxy.port()), "b")), "hello b");
    }
}

TEST_F(Egress, SocksProxyFailures) {
    const std::pair<SocksScript, std::string> cases[] = {
        {{std::string("\x05\xff", 2)}, "upstream SOCKS5 proxy rejected no-auth method"},
        {{std::string("\x04\x00", 2)}, "upstream SOCKS5 proxy rejected no-auth method"},
        {{std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01", 4)},
         "upstream SOCKS5 connect failed with reply 5"},
        {{std::string("\x05\x00", 2), std::string("\x05\x00\x00\x07", 4)},
         "upstream SOCKS5 returned unsupported address type 7"},
        {{std::string("\x05\x00", 2), std::string("\x05\x00\x00\x01\x7f", 5)}, "early eof"},
    };
    for (const auto& [script, expected] : cases) {
        SCOPED_TRACE(expected);
        Server proxy(rt, socks_proxy(script));
        auto url = fmt::format("socks5h://127.0.0.1:{}", proxy.port());
        EXPECT_EQ(error_of([&] { rt.run(connect_egress("gw", 443, url)); }), expected);
    }
}

TEST_F(Egress, SocksHostOverLimitFailsAfterTheGreetingWithoutARequest) {
    SocksScript script;
    Server proxy(rt, socks_proxy(script));
    auto url = fmt::format("socks5h://127.0.0.1:{}", proxy.port());
    EXPECT_EQ(error_of([&] { rt.run(connect_egress(std::string(256, 'h'), 443, url)); }),
              "target host name is too long for SOCKS5");
    EXPECT_EQ(*script.request, "");
}

asio::awaitable<void> silent_session(tcp::socket s) {
    co_await read_all(s);
}

TEST_F(Egress, SilentProxyHitsTheHandshakeLimit) {
    Server proxy(rt, [](tcp::socket s) { return silent_session(std::move(s)); });
    const std::pair<std::string, std::string> cases[] = {
        {"http://", "upstream HTTP proxy handshake timed out after 10s"},
        {"socks5h://", "upstream SOCKS5 proxy handshake timed out after 10s"},
    };
    for (const auto& [scheme, expected] : cases) {
        auto url = fmt::format("{}127.0.0.1:{}", scheme, proxy.port());
        EXPECT_EQ(error_of([&] { rt.run(connect_egress("gw", 443, url)); }), expected);
    }
}

}  // namespace
}  // namespace kestovarn::remote
