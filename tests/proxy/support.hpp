// Test support: a multi-thread io_context, running a coroutine to completion from a
// test body, free loopback ports, small loopback origins, and the far side of a link
// served in-process behind the plain TCP peer listener.
#pragma once

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async.hpp"
#include "far_side.hpp"
#include "proxy/controller.hpp"
#include "proxy/controller_state.hpp"
#include "support/runtime.hpp"
#ifdef KVN_TEST_WITH_REMOTE
#include "remote/serve_loop.hpp"
#include "support/process.hpp"
#endif
#include "transport/tcp.hpp"

namespace kestovarn::proxy::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

using kestovarn::test::Runtime;

inline tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }
// The same address as a route's settings hold it.
inline config::SocketAddr loopback_addr(unsigned short port) { return config::SocketAddr::v4({127, 0, 0, 1}, port); }

// A port that no parallel test, and no client's ephemeral port, takes meanwhile.
inline unsigned short free_port() { return static_cast<unsigned short>(kestovarn::test::free_port()); }

// An origin that answers every request head with `body`.
inline asio::awaitable<void> http_origin(tcp::acceptor& acceptor, std::string body) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto serve = [](tcp::socket s, std::string body) -> asio::awaitable<void> {
            std::string head;
            try {
                co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
                const std::string response =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                co_await asio::async_write(s, asio::buffer(response), asio::use_awaitable);
            } catch (const std::exception&) {
            }
        };
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), body), asio::detached);
    }
}

// Reads until the client's end of stream, then sends back everything and closes.
inline asio::awaitable<void> echo_after_eof(tcp::acceptor& acceptor) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto serve = [](tcp::socket s) -> asio::awaitable<void> {
            std::string all;
            co_await asio::async_read(s, asio::dynamic_buffer(all), asio::as_tuple(asio::use_awaitable));
            co_await asio::async_write(s, asio::buffer(all), asio::as_tuple(asio::use_awaitable));
        };
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

inline asio::awaitable<void> udp_echo(udp::socket& socket) {
    char buf[2048];
    for (;;) {
        udp::endpoint from;
        const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        co_await socket.async_send_to(asio::buffer(buf, n), from, asio::use_awaitable);
    }
}

// The far side: plain TCP listener with a token, each link served by `serve` (the
// test's small frame server, or the remote helper's serve loop).
using ServeLink = asio::awaitable<void> (*)(transport::PeerStream stream);

class FarSide {
public:
    FarSide(Runtime& rt, unsigned short port, std::string token, ServeLink serve)
        : rt_(rt), port_(port), token_(std::move(token)), serve_(serve) {}
    ~FarSide() { stop(); }

    void start() {
        stop_ = std::make_shared<Notify>();
        stopped_ = std::make_shared<std::atomic<bool>>(false);
        auto server = std::make_shared<transport::HandshakeServer>();
        server->node = "far";
        server->token = [t = token_]() -> asio::awaitable<std::optional<std::string>> { co_return t; };
        server->serve = [serve = serve_](transport::PeerLink link, tcp::endpoint) -> asio::awaitable<void> {
            co_await serve(std::move(link.stream));
        };
        transport::TcpListenerContext ctx;
        ctx.handshake = server;
        ctx.shutdown = [stop = stop_, stopped = stopped_]() -> asio::awaitable<void> {
            auto ticket = stop->ticket();
            if (*stopped) co_return;
            co_await stop->wait(ticket);
        };
        done_ = rt_.spawn(transport::run_tcp_transport_listener(loopback(port_), std::move(ctx)));
    }

    void stop() {
        if (!stop_) return;
        *stopped_ = true;
        stop_->notify_all();
        done_.wait_for(10s);
        stop_.reset();
    }

private:
    Runtime& rt_;
    unsigned short port_;
    std::string token_;
    ServeLink serve_;
    std::shared_ptr<Notify> stop_;
    std::shared_ptr<std::atomic<bool>> stopped_;
    std::future<void> done_;
};

// A TCP forwarder between the proxy and the far side that the test can cut (close
// every connection and refuse new ones) and mend, as if the peer died and came back.
class Cable {
public:
    Cable(Runtime& rt, unsigned short port, unsigned short target)
        : strand_(asio::make_strand(rt.executor())), port_(port), target_(target) {}
    ~Cable() { cut(); }

    void mend() {
        std::promise<void> bound;
        auto ready = bound.get_future();
        asio::post(strand_, [this, &bound] {
            acceptor_.emplace(strand_, loopback(port_));
            asio::co_spawn(strand_, accept_loop(), asio::detached);
            bound.set_value();
        });
        ready.wait();
    }

    void cut() {
        std::promise<void> done;
        auto finished = done.get_future();
        asio::post(strand_, [this, &done] {
            if (acceptor_) acceptor_->close();
            acceptor_.reset();
            for (auto& s : sockets_) {
                boost::system::error_code ec;
                s->close(ec);
            }
            sockets_.clear();
            done.set_value();
        });
        finished.wait();
    }

private:
    asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        char buf[65536];
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
            if (wec) break;
        }
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            if (!acceptor_) co_return;
            auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto a = std::make_shared<tcp::socket>(std::move(socket));
            auto b = std::make_shared<tcp::socket>(strand_);
            auto [cec] = co_await b->async_connect(loopback(target_), asio::as_tuple(asio::use_awaitable));
            if (cec) continue;
            sockets_.push_back(a);
            sockets_.push_back(b);
            asio::co_spawn(strand_, pipe(a, b), asio::detached);
            asio::co_spawn(strand_, pipe(b, a), asio::detached);
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    unsigned short port_, target_;
    std::optional<tcp::acceptor> acceptor_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

inline asio::awaitable<void> serve_with_remote_helper(transport::PeerStream stream) {
#ifdef KVN_TEST_WITH_REMOTE
    co_await remote::serve_remote_frames(std::move(stream), std::nullopt);
#else
    co_await serve_test_far_side(std::move(stream));
#endif
}

// Runs a program and returns its standard output.
inline std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace kestovarn::proxy::test
