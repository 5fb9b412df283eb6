// Test support: running coroutines to completion on one io_context, connected loopback
// socket pairs, free loopback ports and a shutdown signal like the daemon's.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/error.hpp"

namespace kestovarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr auto run_limit = std::chrono::seconds(60);

// Runs `op` on `ctx` until it completes (other tasks run alongside), rethrowing its error.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
    auto done = asio::co_spawn(ctx, std::move(op), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + run_limit;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task did not finish");
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(100));
    }
    return done.get();
}

// The error chain of `op` joined by ": ", or "no error".
template <class T>
std::string error_of(asio::io_context& ctx, asio::awaitable<T> op) {
    try {
        run(ctx, std::move(op));
    } catch (const std::exception& e) {
        return common::error_line(e);
    }
    return "no error";
}

struct SocketPair {
    tcp::socket client;
    tcp::socket server;
};

inline SocketPair socket_pair(asio::io_context& ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ctx);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// A port that was free a moment ago.
inline tcp::endpoint free_loopback_endpoint(asio::io_context& ctx) {
    tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint();
}

// A shutdown flag with waiters, like the daemon's.
class ShutdownSignal {
public:
    explicit ShutdownSignal(asio::io_context& ctx) : ShutdownSignal(ctx.get_executor()) {}
    explicit ShutdownSignal(const asio::any_io_executor& ex)
        : timer_(std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())),
          set_(std::make_shared<bool>(false)) {}

    void trigger() {
        *set_ = true;
        timer_->cancel();
    }

    // A fresh wait, as the listener asks for on every pass.
    std::function<asio::awaitable<void>()> waiter() const {
        return [timer = timer_, set = set_] { return wait(timer, set); };
    }

private:
    static asio::awaitable<void> wait(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> set) {
        if (*set) co_return;
        // Ends on trigger(), or when the listener's accept wins and cancels us.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> set_;
};

}  // namespace kestovarn::test
