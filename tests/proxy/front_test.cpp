// The front door of every proxy listener over a real loopback connection: what each
// kind of client is read as, what it has been sent by then, and how the planes answer a
// client that leaves before its first byte or asks for more than CONNECT.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "proxy/front.hpp"
#include "support.hpp"

namespace kestovarn::proxy::test {
namespace {

using namespace asio::experimental::awaitable_operators;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string describe(const ClientAsk& ask) {
    if (const auto* c = std::get_if<ClientConnect>(&ask)) {
        const char* style = c->reply_style == ReplyStyle::Socks5        ? "socks5"
                            : c->reply_style == ReplyStyle::HttpConnect ? "http-connect"
                                                                        : "none";
        return fmt::format("connect {} {} {}{}{}", c->host, c->port, style, c->http_forward ? " forward " : "",
                           std::string(c->initial_bytes.begin(), c->initial_bytes.end()));
    }
    if (const auto* o = std::get_if<SocksOtherCommand>(&ask))
        return fmt::format("socks command {}", static_cast<int>(o->command));
    return "gone";
}

// What the server side made of the client, and every byte the client received before the
// server's end of the connection.
struct Seen {
    std::string outcome;  // describe() of the result, or "error: " and the error
    std::string received;
};

using ServerSide = std::function<asio::awaitable<std::string>(tcp::socket&)>;

asio::awaitable<std::string> serve(tcp::acceptor& acceptor, ServerSide server) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string outcome;
    try {
        outcome = co_await server(socket);
    } catch (const std::exception& e) {
        outcome = "error: " + common::error_line(e);
    }
    if (socket.is_open()) {
        // Whatever the client sent is taken before the close, which would otherwise reset
        // the connection and could lose what the client was sent.
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        char sink[512];
        while (::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    co_return outcome;  // the socket closes here, ending the client's read
}

asio::awaitable<std::string> client(tcp::endpoint to, std::string sent) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(to, asio::use_awaitable);
    // A server that reads nothing (a fixed target) may have closed already.
    boost::system::error_code gone;
    if (!sent.empty()) co_await asio::async_write(s, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, gone));
    s.shutdown(tcp::socket::shutdown_send, gone);  // the client has said all it will
    std::string received;
    boost::system::error_code end;  // the server's close, or a reset
    co_await asio::async_read(s, asio::dynamic_buffer(received), asio::redirect_error(asio::use_awaitable, end));
    co_return received;
}

asio::awaitable<Seen> exchange(std::string sent, ServerSide server) {
    tcp::acceptor acceptor(co_await asio::this_coro::executor, loopback(0));
    const auto to = acceptor.local_endpoint();
    auto [outcome, received] = co_await (serve(acceptor, std::move(server)) && client(to, std::move(sent)));
    co_return Seen{std::move(outcome), std::move(received)};
}

const ServerSide read_ask = [](tcp::socket& s) -> asio::awaitable<std::string> {
    co_return describe(co_await read_client_ask(s));
};

std::string wire(std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out.push_back(static_cast<char>(b));
    return out;
}

const std::string greeting = wire({5, 1, 0});
const std::string method_chosen = wire({5, 0});
const std::string bad_request_400 =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 16\r\nconnection: close\r\n\r\n400 Bad Request\n";
const std::string refused_7 = wire({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});

struct AskCase {
    const char* name;
    std::string sent;
    std::string outcome;
    std::string received;
};

TEST(ClientAsk, EachKindOfClientIsReadAsWhatItAskedFor) {
    const AskCase cases[] = {
        {"socks5 connect by name", greeting + wire({5, 1, 0, 3, 11}) + "example.com" + wire({0x01, 0xbb}),
         "connect example.com 443 socks5", method_chosen},
        {"socks5 connect ipv4", greeting + wire({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "connect 127.0.0.1 80 socks5",
         method_chosen},
        {"socks5 connect ipv6", greeting + wire({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
         "connect ::1 8080 socks5", method_chosen},
        {"socks5 udp associate", greeting + wire({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), "socks command 3", method_chosen},
        {"socks5 bind", greeting + wire({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), "socks command 2", method_chosen},
        {"http connect", "connect example.com:8443 HTTP/1.1\r\nHost: example.com\r\n\r\n",
         "connect example.com 8443 http-connect", ""},
        {"http absolute-form", "GET http://192.0.2.1?x=1 HTTP/1.1\r\nHost: 192.0.2.1\r\nProxy-Connection: keep-alive\r\n\r\n",
         "connect 192.0.2.1 80 none forward GET /?x=1 HTTP/1.1\r\nHost: 192.0.2.1\r\nconnection: close\r\n\r\n", ""},
        {"gone before its first byte", "", "gone", ""},
        {"gone mid-greeting", wire({5, 2, 0}), "error: ", ""},
        {"gone mid-request", greeting + wire({5, 1, 0, 3, 11}) + "exam", "error: ", method_chosen},
        {"bad request version", greeting + wire({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}),
         "error: invalid SOCKS request version 4", method_chosen},
        {"no acceptable method", wire({5, 1, 2}), "error: SOCKS client did not offer no-auth method", wire({5, 0xff})},
        {"http version not HTTP/", "GET http://192.0.2.1/ FTP/1.0\r\n\r\n", "error: invalid HTTP request line",
         bad_request_400},
        {"http origin-form", "GET / HTTP/1.1\r\n\r\n", "error: HTTP proxy only supports CONNECT or absolute-form URLs",
         bad_request_400},
        {"http gone mid-head", "CONNECT exa", "error: HTTP proxy request closed before headers", bad_request_400},
    };
    Runtime rt;
    for (const auto& c : cases) {
        const auto seen = rt.run(exchange(c.sent, read_ask), 10s);
        if (c.outcome == "error: ")
            EXPECT_TRUE(seen.outcome.starts_with("error: ") && seen.outcome.size() > 7) << c.name << ": " << seen.outcome;
        else
            EXPECT_EQ(seen.outcome, c.outcome) << c.name;
        EXPECT_EQ(hex(seen.received), hex(c.received)) << c.name;
    }
}

// The native planes carry CONNECT only: they refuse every other command with code 7 and
// their own text, and a client gone before its first byte fails its task unanswered.
// The framed bridge takes such a client for an HTTP client that closed before its head.
TEST(ClientAsk, EachPlaneAnswersWhatItDoesNotCarry) {
    const ServerSide connect_only = [](tcp::socket& s) -> asio::awaitable<std::string> {
        co_return describe(co_await read_client_connect(s, "this plane supports only TCP CONNECT", std::nullopt));
    };
    const ServerSide fixed_target = [](tcp::socket& s) -> asio::awaitable<std::string> {
        std::optional<FixedTarget> target = FixedTarget{"192.0.2.7", 22};  // named: g++ 12 mishandles aggregate temporaries in a co_await
        co_return describe(co_await read_client_connect(s, "unused", std::move(target)));
    };
    const ServerSide framed = [](tcp::socket& s) -> asio::awaitable<std::string> {
        const tcp::endpoint peer;
        co_await serve_proxy_client(std::move(s), peer, nullptr);
        co_return "served";
    };
    const struct {
        const char* name;
        std::string sent;
        const ServerSide* server;
        std::string outcome;
        std::string received;
    } cases[] = {
        {"native udp associate", greeting + wire({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), &connect_only,
         "error: this plane supports only TCP CONNECT", method_chosen + refused_7},
        {"native bind", greeting + wire({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), &connect_only,
         "error: this plane supports only TCP CONNECT", method_chosen + refused_7},
        {"native connect", greeting + wire({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), &connect_only,
         "connect 127.0.0.1 80 socks5", method_chosen},
        {"native gone", "", &connect_only, "error: client closed before its request", ""},
        {"fixed target reads nothing", "GET / HTTP/1.1\r\n\r\n", &fixed_target, "connect 192.0.2.7 22 none", ""},
        {"framed bind", greeting + wire({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), &framed, "error: SOCKS BIND is not supported",
         method_chosen + refused_7},
        {"framed gone", "", &framed, "error: HTTP proxy request closed before headers", bad_request_400},
    };
    Runtime rt;
    for (const auto& c : cases) {
        const auto seen = rt.run(exchange(c.sent, *c.server), 10s);
        EXPECT_EQ(seen.outcome, c.outcome) << c.name;
        EXPECT_EQ(hex(seen.received), hex(c.received)) << c.name;
    }
}

}  // namespace
}  // namespace kestovarn::proxy::test
