// Test support: a multi-thread io_context, a way to run a coroutine to completion from
// a test body, and small loopback servers whose behaviour the test scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/runtime.hpp"

namespace kestovarn::remote::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

using kestovarn::test::Runtime;

using Handler = std::function<asio::awaitable<void>(tcp::socket)>;

// Accepts connections on 127.0.0.1 (an ephemeral port) and runs `handler` on each.
// Handlers return a coroutine that takes its state as parameters (no lambda captures
// inside the coroutine), so a connection may outlive the server object.
class Server {
public:
    Server(Runtime& rt, Handler handler)
        : acceptor_(std::make_shared<tcp::acceptor>(asio::make_strand(rt.ioc()),
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
          port_(acceptor_->local_endpoint().port()) {
        asio::co_spawn(acceptor_->get_executor(), accept_loop(acceptor_, std::move(handler), accepted_),
                       asio::detached);
    }
    ~Server() {
        asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return *accepted_; }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Handler handler,
                                             std::shared_ptr<std::atomic<int>> count) {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++*count;
            asio::co_spawn(asio::make_strand(acceptor->get_executor()), handler(std::move(sock)), asio::detached);
        }
    }
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::uint16_t port_;
    std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// Reads exactly n bytes; empty on end of stream.
inline asio::awaitable<std::string> read_n(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    out.resize(got);
    co_return out;
}

// Reads until the stream ends.
inline asio::awaitable<std::string> read_all(tcp::socket& s) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec) co_return out;
    }
}

inline asio::awaitable<void> write_str(tcp::socket& s, std::string data) {
    co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
}

// Reads an HTTP head byte by byte up to the blank line.
inline asio::awaitable<std::string> read_head(tcp::socket& s) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return head;
        head.push_back(c);
    }
    co_return head;
}

// Copies both directions until each ends, passing the end on as a write shutdown.
inline asio::awaitable<void> pipe_one(tcp::socket& from, tcp::socket& to) {
    char buf[65536];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n) {
            auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

inline asio::awaitable<void> pipe_both(tcp::socket a, tcp::socket b) {
    using namespace asio::experimental::awaitable_operators;
    co_await (pipe_one(a, b) && pipe_one(b, a));
}

// An origin that sends `greeting` on connect, then echoes what it reads until the end.
inline asio::awaitable<void> echo_session(tcp::socket s, std::string greeting) {
    if (!greeting.empty()) co_await write_str(s, greeting);
    char buf[65536];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n) co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
}

inline Handler echo_origin(std::string greeting = {}) {
    return [greeting](tcp::socket s) { return echo_session(std::move(s), greeting); };
}

}  // namespace kestovarn::remote::test
