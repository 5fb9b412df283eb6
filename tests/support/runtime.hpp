// Running coroutines from a test body: a multi-thread io_context that lives as long as the
// test (Runtime), one whose tasks must wind down by themselves (DrainedRuntime), and one
// awaitable run to its end on a fresh io_context (run_awaitable). Every wait is bounded;
// the coroutine's exception is rethrown to the test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace kestovarn::test {

class Runtime {
public:
    explicit Runtime(int threads = 3) : work_(boost::asio::make_work_guard(ioc_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Runtime() {
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& ioc() { return ioc_; }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

    // Runs `a` on a strand of its own and waits for it (at most `limit`).
    template <class T>
    T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // use_future needs a default-constructible value: others travel in an optional.
        if constexpr (!std::is_void_v<T> && !std::is_default_constructible_v<T>) {
            return std::move(*run(as_optional(std::move(a)), limit));
        } else {
            auto fut = spawn(std::move(a));
            if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine timed out");
            return fut.get();
        }
    }
    // Starts `a` on a strand of its own; the test waits for the future when it needs to.
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> a) {
        return boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(a), boost::asio::use_future);
    }

private:
    template <class T>
    static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> a) {
        co_return co_await std::move(a);
    }

    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A multi-thread io_context for a fixture whose tasks end by themselves once the test
// stops them: drain() lets the context run out before its threads are joined, so every
// connection's own end runs before the context and its services go. A context that does
// not run out within its limit fails the case.
class DrainedRuntime {
public:
    DrainedRuntime(int threads, std::chrono::seconds drain_limit)
        : work_(boost::asio::make_work_guard(ioc_)), drain_limit_(drain_limit) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~DrainedRuntime() { drain(); }
    DrainedRuntime(const DrainedRuntime&) = delete;
    DrainedRuntime& operator=(const DrainedRuntime&) = delete;

    boost::asio::io_context& ioc() { return ioc_; }

    // Waits for the context to run out, then joins its threads; a second call does nothing.
    void drain() {
        if (threads_.empty()) return;
        work_.reset();
        if (!eventually([this] { return ioc_.stopped(); }, drain_limit_)) {
            ADD_FAILURE() << "tasks still running after the test";
            ioc_.stop();
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Runs `op` to its end on the context; a coroutine that outlives `limit` fails the case
    // and ends the process, since its frame still refers to the test's state.
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds limit) {
        auto future = boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "test coroutine did not finish";
            std::abort();
        }
        return future.get();
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::chrono::seconds drain_limit_;
    std::vector<std::thread> threads_;
};

// Runs `awaitable` on a fresh io_context with `threads` threads, as the program's runtime
// does, for at most `limit`, letting the context finish what the coroutine left behind.
template <class Awaitable>
auto run_awaitable(Awaitable awaitable, int threads = 1, std::chrono::seconds limit = std::chrono::seconds(120)) {
    boost::asio::io_context ioc(threads);
    auto future = boost::asio::co_spawn(ioc, std::move(awaitable), boost::asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&ioc, limit] { ioc.run_for(limit); });
    ioc.run_for(limit);
    for (auto& t : extra) t.join();
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("test coroutine did not finish");
    return future.get();
}

}  // namespace kestovarn::test
