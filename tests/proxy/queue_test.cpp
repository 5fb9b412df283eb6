// The bridge's bounded queue on a thread pool: pushes cancelled from outside (a time-out
// raced with `||`) leave no sender counted as waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/queue.hpp"

namespace kestovarn::proxy {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> push_with_deadline(BoundedQueue<int>& queue, int value, std::atomic<int>& cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50 + value % 300));
    int item = value;
    // One with a deadline of its own, one without: both are cancelled by the race.
    auto r = value % 2 == 0 ? co_await (queue.push(std::move(item)) || t.async_wait(asio::use_awaitable))
                            : co_await (queue.push(std::move(item), 10s) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) ++cancelled;
}

TEST(BoundedQueue, CancelledPushesLeaveNoWaitingSenderBehind) {
    asio::io_context ioc;
    BoundedQueue<int> queue(ioc.get_executor(), 1);
    ASSERT_TRUE(queue.try_push(0));  // full from now on
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 200; ++i)
        asio::co_spawn(asio::make_strand(ioc), push_with_deadline(queue, i, cancelled), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(20s); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cancelled, 200);
    EXPECT_EQ(queue.waiting_senders(), 0u);
    EXPECT_EQ(queue.try_pop(), 0);
    EXPECT_TRUE(queue.try_push(1));
}

}  // namespace
}  // namespace kestovarn::proxy
