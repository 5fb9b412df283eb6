// SOCKS5 and HTTP proxy codecs: the byte-level cases a client or an origin can send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "proxy/http.hpp"
#include "proxy/socks5.hpp"

using namespace kestovarn;
using namespace kestovarn::proxy;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "";
}

// Feeds a request byte by byte as the socket side does and returns the result.
SocksRequest read_request(const std::vector<std::uint8_t>& wire) {
    std::vector<std::uint8_t> have;
    for (;;) {
        auto step = Socks5RequestReader::next(have);
        if (auto* req = std::get_if<SocksRequest>(&step)) return *req;
        const std::size_t need = std::get<std::size_t>(step);
        if (need > wire.size()) throw std::runtime_error("end of stream");
        have.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(need));
    }
}

}  // namespace

TEST(Socks5Codec, GreetingMethods) {
    EXPECT_TRUE(socks5_offers_no_auth(bytes({2, 0})));
    EXPECT_FALSE(socks5_offers_no_auth(bytes({2})));
    EXPECT_FALSE(socks5_offers_no_auth({}));
    EXPECT_EQ(error_of([] { check_socks5_greeting_version(4); }), "invalid SOCKS version 4");
}

TEST(Socks5Codec, RequestAddressForms) {
    struct Case {
        std::vector<std::uint8_t> wire;
        SocksCommand command;
        std::string host;
        std::uint16_t port;
    } cases[] = {
        {bytes({5, 1, 0, 1, 0x7F, 0, 0, 1, 0x1F, 0x90}), SocksCommand::Connect, "127.0.0.1", 8080},
        {bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), SocksCommand::Connect, "::1", 80},
        {bytes({5, 3, 0, 3, 0, 0, 53}), SocksCommand::UdpAssociate, "", 53},
        {bytes({5, 2, 0, 3, 3, 'a', '.', 'b', 1, 0}), SocksCommand::Bind, "a.b", 256},
    };
    for (const auto& c : cases) {
        const auto req = read_request(c.wire);
        EXPECT_EQ(req.command, c.command);
        EXPECT_EQ(req.host, c.host);
        EXPECT_EQ(req.port, c.port);
    }
}

TEST(Socks5Codec, RequestRefusals) {
    struct Case {
        std::vector<std::uint8_t> wire;
        std::string error;
    } cases[] = {
        {bytes({4}), "invalid SOCKS request version 4"},
        {bytes({5, 4}), "unsupported SOCKS command 4"},
        {bytes({5, 1, 1}), "invalid SOCKS reserved field 1"},
        {bytes({5, 1, 0, 2}), "unsupported SOCKS address type 2"},
        {bytes({5, 1, 0, 3, 1, 0xFF, 0, 80}), "SOCKS domain name is not utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_request(c.wire); }), c.error);
}

TEST(Socks5Codec, Replies) {
    EXPECT_EQ(encode_socks5_reply(7), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    SocksBound b;
    b.address = {127, 0, 0, 1};
    b.port = 0x1234;
    EXPECT_EQ(encode_socks5_reply(0, b), bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
    b.ipv6 = true;
    b.address = {};
    b.address[15] = 1;
    EXPECT_EQ(encode_socks5_reply(0, b).size(), 22u);
}

TEST(Socks5Codec, UdpHeaderParse) {
    const auto d = bytes({0, 0, 0, 1, 0xC0, 0, 2, 1, 0, 53, 'h', 'i'});
    const auto pkt = parse_socks5_udp_packet(d);
    EXPECT_EQ(pkt.host, "192.0.2.1");
    EXPECT_EQ(pkt.port, 53);
    EXPECT_EQ(std::string(pkt.payload.begin(), pkt.payload.end()), "hi");
    EXPECT_TRUE(parse_socks5_udp_packet(bytes({0, 0, 0, 1, 0xC0, 0, 2, 1, 0, 53})).payload.empty());
    EXPECT_EQ(parse_socks5_udp_packet(bytes({0, 0, 0, 3, 0, 0, 7})).host, "");

    struct Case {
        std::vector<std::uint8_t> wire;
        std::string error;
    } cases[] = {
        {bytes({0, 0, 0}), "invalid SOCKS UDP packet"},
        {bytes({0, 1, 0, 1}), "invalid SOCKS UDP packet"},
        {bytes({0, 0, 1, 1, 1, 1, 1, 1, 0, 1}), "fragmented SOCKS UDP packets are not supported"},
        {bytes({0, 0, 0, 1, 1, 1, 1}), "truncated IPv4 address"},
        {bytes({0, 0, 0, 3}), "truncated domain length"},
        {bytes({0, 0, 0, 3, 3, 'a'}), "truncated domain name"},
        {bytes({0, 0, 0, 3, 1, 0xC3, 0, 1}), "UDP domain name is not utf-8"},
        {bytes({0, 0, 0, 4, 0, 0}), "truncated IPv6 address"},
        {bytes({0, 0, 0, 9}), "unsupported UDP address type 9"},
        {bytes({0, 0, 0, 1, 1, 1, 1, 1, 0}), "truncated UDP port"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_socks5_udp_packet(c.wire); }), c.error);
}

TEST(Socks5Codec, UdpHeaderEncode) {
    std::vector<std::uint8_t> out;
    const auto payload = bytes({'x'});
    encode_socks5_udp_packet("2001:db8::1", 53, payload, out);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out.size(), 3u + 1 + 16 + 2 + 1);
    encode_socks5_udp_packet("10.0.0.1", 53, payload, out);
    EXPECT_EQ(out, bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'x'}));
    encode_socks5_udp_packet("example.org", 53, {}, out);
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(out[4], 11);
    EXPECT_EQ(error_of([&] { encode_socks5_udp_packet(std::string(300, 'a'), 1, {}, out); }),
              "UDP response hostname too long");
}

TEST(HttpCodec, Authorities) {
    struct Case {
        std::string text;
        std::string host;
        std::uint16_t port;
    } cases[] = {
        {"example.org", "example.org", 443},
        {"example.org:8443", "example.org", 8443},
        {"[2001:db8::1]:8443", "2001:db8::1", 8443},
        {"[2001:db8::1]", "2001:db8::1", 443},
        {"2001:db8::1", "2001:db8::1", 443},
        {":80", "", 80},
        {"h:+81", "h", 81},
    };
    for (const auto& c : cases) {
        const auto a = parse_http_authority(c.text, 443);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    struct Bad {
        std::string text;
        std::string error;
    } bad[] = {
        {"", "empty HTTP authority"},
        {"[::1", "invalid bracketed IPv6 authority"},
        {"[::1]x", "invalid HTTP authority suffix x"},
        {"h:", "invalid HTTP authority port : cannot parse integer from empty string"},
        {"h:8x", "invalid HTTP authority port 8x: invalid digit found in string"},
        {"h:65536", "invalid HTTP authority port 65536: number too large to fit in target type"},
    };
    for (const auto& b : bad) EXPECT_EQ(error_of([&] { parse_http_authority(b.text, 443); }), b.error);
}

TEST(HttpCodec, AbsoluteFormTargets) {
    struct Case {
        std::string target;
        std::string host;
        std::uint16_t port;
        std::string path;
    } cases[] = {
        {"http://192.0.2.1?x=1", "192.0.2.1", 80, "/?x=1"},
        {"http://h", "h", 80, "/"},
        {"http://h:8080/a/b?c", "h", 8080, "/a/b?c"},
        {"http://user:pass@h:81/p", "h", 81, "/p"},
    };
    for (const auto& c : cases) {
        const auto t = parse_absolute_form_target(c.target);
        ASSERT_TRUE(t) << c.target;
        EXPECT_EQ(t->authority.host, c.host);
        EXPECT_EQ(t->authority.port, c.port);
        EXPECT_EQ(t->path, c.path);
    }
    EXPECT_FALSE(parse_absolute_form_target("https://h/"));
    EXPECT_FALSE(parse_absolute_form_target("HTTP://h/"));
    EXPECT_FALSE(parse_absolute_form_target("http://h:x/"));
}

TEST(HttpCodec, ForwardedRequestDropsHopByHop) {
    const std::string head =
        "GET http://h/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: X-Trace, Keep-Alive\r\n"
        "X-Trace: 1\r\nHost: h\r\n\r\nBODY";
    const auto b = as_bytes(head);
    const auto end = find_head_end(b);
    ASSERT_TRUE(end);
    const auto req = parse_http_proxy_request(b, *end);
    EXPECT_TRUE(req.http_forward);
    EXPECT_EQ(req.reply_style, ReplyStyle::None);
    EXPECT_EQ(req.host, "h");
    EXPECT_EQ(req.port, 80);
    EXPECT_EQ(std::string(req.initial_bytes.begin(), req.initial_bytes.end()),
              "GET /x HTTP/1.1\r\nHost: h\r\nconnection: close\r\n\r\nBODY");
}

TEST(HttpCodec, ConnectDropsEarlyBytes) {
    const std::string head = "connect [2001:db8::1]:8443 HTTP/1.1\r\n\r\nearly";
    const auto b = as_bytes(head);
    const auto req = parse_http_proxy_request(b, *find_head_end(b));
    EXPECT_EQ(req.reply_style, ReplyStyle::HttpConnect);
    EXPECT_EQ(req.host, "2001:db8::1");
    EXPECT_EQ(req.port, 8443);
    EXPECT_TRUE(req.initial_bytes.empty());
}

TEST(HttpCodec, RequestRefusals) {
    struct Case {
        std::string head;
        std::string error;
    } cases[] = {
        {"\r\n\r\n", "missing HTTP method"},
        {"GET\r\n\r\n", "missing HTTP target"},
        {"GET /\r\n\r\n", "missing HTTP version"},
        {"GET / HTTP/1.1 x\r\n\r\n", "invalid HTTP request line"},
        {"GET http://h/ FTP/1.0\r\n\r\n", "invalid HTTP request line"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP proxy only supports CONNECT or absolute-form URLs"},
        {"GET https://h/ HTTP/1.1\r\n\r\n", "HTTP proxy only supports CONNECT or absolute-form URLs"},
        {"CONNECT h: HTTP/1.1\r\n\r\n", "invalid HTTP authority port : cannot parse integer from empty string"},
        {"GET http://\xff/ HTTP/1.1\r\n\r\n", "HTTP proxy headers are not utf-8"},
    };
    for (const auto& c : cases) {
        const auto b = as_bytes(c.head);
        EXPECT_EQ(error_of([&] { parse_http_proxy_request(b, *find_head_end(b)); }), c.error) << c.head;
    }
}

TEST(HttpCodec, ErrorResponses) {
    EXPECT_EQ(http_proxy_response(400, "Bad Request"),
              "HTTP/1.1 400 Bad Request\r\ncontent-length: 16\r\nconnection: close\r\n\r\n400 Bad Request\n");
    EXPECT_EQ(http_proxy_response(502, "Bad Gateway"),
              "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 16\r\nconnection: close\r\n\r\n502 Bad Gateway\n");
}

namespace {

// Runs the forwarder over `chunks` and returns what the client receives.
std::string forward(const std::vector<std::string>& chunks, HttpResponseForwarder& f) {
    std::string client;
    HttpResponseForwarder::Output out;
    for (const auto& c : chunks) {
        if (f.complete()) break;
        f.feed(as_bytes(c), out);
        client += out.owned;
        client.append(reinterpret_cast<const char*>(out.tail.data()), out.tail.size());
    }
    return client;
}

}  // namespace

TEST(HttpResponseForwarder, FramingCases) {
    struct Case {
        std::vector<std::string> chunks;
        std::string client;
        HttpResponseForwarder::Framing framing;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789"},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nconnection: close\r\n\r\n01234",
         HttpResponseForwarder::Framing::Complete},
        {{"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n\r\n"},
         "HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n", HttpResponseForwarder::Framing::Complete},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n", "0\r\n\r\n"},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nconnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         HttpResponseForwarder::Framing::Chunked},
        {{"HTTP/1.0 200 OK\r\n", "X: y\r\n", "\r\nab", "cd"},
         "HTTP/1.0 200 OK\r\nX: y\r\nconnection: close\r\n\r\nabcd", HttpResponseForwarder::Framing::UntilClose},
        {{"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 7\r\nContent-Length: 9\r\n\r\n0123456789"},
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 7\r\nContent-Length: 9\r\nconnection: close\r\n\r\n0123456",
         HttpResponseForwarder::Framing::Complete},
        // An interim response is relayed, and so is the final response after it.
        {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         "HTTP/1.1 100 Continue\r\nconnection: close\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nconnection: "
         "close\r\n\r\nok",
         HttpResponseForwarder::Framing::Complete},
    };
    for (const auto& c : cases) {
        HttpResponseForwarder f;
        EXPECT_EQ(forward(c.chunks, f), c.client);
        EXPECT_EQ(f.framing(), c.framing);
    }
}

TEST(HttpResponseForwarder, HeadRefusals) {
    struct Case {
        std::string head;
        std::string error;
    } cases[] = {
        {"\r\n\r\n", "missing HTTP response version"},
        {"ICY 200 OK\r\n\r\n", "invalid HTTP response status line"},
        {"HTTP/1.1\r\n\r\n", "missing HTTP response status"},
        {"HTTP/1.1 2O0 OK\r\n\r\n", "invalid HTTP response status: invalid digit found in string"},
        {std::string(70000, 'a'), "HTTP proxy response headers too large"},
    };
    for (const auto& c : cases) {
        HttpResponseForwarder f;
        EXPECT_EQ(error_of([&] { forward({c.head}, f); }), c.error);
    }
    HttpResponseForwarder f;
    const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
    EXPECT_EQ(forward({big}, f).size(), big.size() + std::string("connection: close\r\n").size());
}
