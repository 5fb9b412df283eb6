// Async coordination primitives on a multi-thread runtime.
#include "common/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kestovarn::common {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Runs the io_context on four threads until its work is done, at most 20 s.
void run_threads(asio::io_context& ioc) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(20s); });
    for (auto& t : threads) t.join();
}

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, OneHolderAtATime) {
    asio::io_context ioc;
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    int counter = 0;
    std::atomic<int> finished{0};
    auto task = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            const int seen = counter;
            co_await yield_once();
            counter = seen + 1;
            inside.fetch_sub(1);
        }
        ++finished;
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(ioc, task, asio::detached);
    run_threads(ioc);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 400);
    EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, WaiterThatTimesOutTakesNothing) {
    asio::io_context ioc;
    AsyncMutex mutex;
    bool timed_out = false;
    bool later_lock = false;
    auto task = [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.lock();
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (mutex.lock() || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
        held.unlock();
        auto again = co_await mutex.lock();
        later_lock = again.owns_lock();
    };
    asio::co_spawn(ioc, task, asio::detached);
    run_threads(ioc);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(later_lock);
}

// Acquires raced against short timers on many strands while holders release on
// others: a permit is never lost, duplicated or handed to a waiter that gave up.
TEST(Semaphore, CancelledAndGrantedWaitersKeepTheCountUnderThreads) {
    asio::io_context ioc;
    Semaphore sem(2);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> finished{0};
    auto task = [&](int seed) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 300; ++i) {
            t.expires_after(std::chrono::microseconds((seed * 7 + i * 13) % 200));
            auto r = co_await (sem.acquire() || t.async_wait(asio::use_awaitable));
            if (r.index() == 1) continue;
            if (inside.fetch_add(1) >= 2) overlap = true;
            co_await yield_once();
            inside.fetch_sub(1);
            sem.release();
        }
        ++finished;
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(asio::make_strand(ioc), task(i), asio::detached);
    run_threads(ioc);
    EXPECT_EQ(finished, 8);
    EXPECT_FALSE(overlap);
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_FALSE(sem.try_acquire());
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    asio::io_context ioc;
    AsyncRwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> max_readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> bad{false};
    auto reader = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 30; ++i) {
            auto g = co_await lock.lock_shared();
            if (writers.load() != 0) bad = true;
            const int now = ++readers;
            int prev = max_readers.load();
            while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
            }
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
            --readers;
        }
    };
    auto writer = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 30; ++i) {
            auto g = co_await lock.lock();
            if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
            co_await yield_once();
            writers.fetch_sub(1);
        }
    };
    for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, reader, asio::detached);
    for (int i = 0; i < 2; ++i) asio::co_spawn(ioc, writer, asio::detached);
    run_threads(ioc);
    EXPECT_FALSE(bad);
    EXPECT_GT(max_readers.load(), 1);
}

TEST(Notify, WakesEveryWaiterAndMissesNothingAfterTheTicket) {
    // Declared before the context, so that frames still parked when the context goes
    // (a failed run) unregister from a live Notify.
    Notify notify;
    asio::io_context ioc;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    auto waiter = [&]() -> asio::awaitable<void> {
        auto t = notify.ticket();
        ++waiting;
        co_await notify.wait(t);
        ++woken;
    };
    auto notifier = [&]() -> asio::awaitable<void> {
        // Every waiter holds its ticket before the first notification, however loaded the machine.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (waiting.load() < 5 && std::chrono::steady_clock::now() < give_up) co_await yield_once();
        notify.notify_all();
        // A ticket taken before this second notification sees it even though it waits later.
        auto t = notify.ticket();
        notify.notify_all();
        co_await notify.wait(t);
        ++woken;
    };
    for (int i = 0; i < 5; ++i) asio::co_spawn(ioc, waiter, asio::detached);
    asio::co_spawn(ioc, notifier, asio::detached);
    run_threads(ioc);
    EXPECT_EQ(woken.load(), 6);
}

TEST(Notify, CancelledWaiterLeavesNothingBehind) {
    Notify notify;
    asio::io_context ioc;
    bool timed_out = false;
    bool woken_later = false;
    auto task = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (notify.wait() || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
        notify.notify_all();  // nobody waits any more
        auto ticket = notify.ticket();
        notify.notify_all();
        co_await notify.wait(ticket);
        woken_later = true;
    };
    asio::co_spawn(ioc, task, asio::detached);
    run_threads(ioc);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(woken_later);
}

}  // namespace
}  // namespace kestovarn::common
