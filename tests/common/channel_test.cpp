// The bounded queue of every plane, through both faces: the end comes after the queued
// items, a gone receiver fails sends at once, a bounded send waits for the consumer,
// and cancelled waits (a time-out raced with `||`) leave nothing parked behind.
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "support/runtime.hpp"

namespace kestovarn::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using kestovarn::test::run_awaitable;

asio::awaitable<void> end_after_queued_items() {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_TRUE(co_await tx.send(1));
    auto copy = tx;
    EXPECT_TRUE(co_await copy.send(2));
    { auto gone = std::move(tx); }
    { auto gone = std::move(copy); }
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);

    BoundedQueue<int> queue(4);
    EXPECT_EQ(co_await queue.push(1), SendResult::Sent);
    queue.close_senders();
    EXPECT_EQ(co_await queue.push(2), SendResult::ReceiverGone);
    EXPECT_EQ(co_await queue.pop(), 1);
    EXPECT_EQ(co_await queue.pop(), std::nullopt);
}

TEST(Channel, EndComesAfterTheQueuedItems) { run_awaitable(end_after_queued_items()); }

asio::awaitable<void> receiver_gone_fails_sends() {
    auto [tx, rx] = make_channel<int>(1);
    int item = 1;
    EXPECT_EQ(tx.try_send(item), SendResult::Sent);
    item = 2;
    EXPECT_EQ(tx.try_send(item), SendResult::Full);
    EXPECT_EQ(co_await tx.send_within(3, 20ms), SendResult::TimedOut);
    rx.close();
    EXPECT_EQ(tx.try_send(item), SendResult::ReceiverGone);
    EXPECT_FALSE(co_await tx.send(4));

    BoundedQueue<int> queue(1);
    EXPECT_TRUE(queue.try_push(1));
    EXPECT_FALSE(queue.try_push(2));
    EXPECT_EQ(co_await queue.push(3, 20ms), SendResult::TimedOut);
    queue.close_receiver();
    EXPECT_TRUE(queue.receiver_gone());
    EXPECT_EQ(queue.try_pop(), std::nullopt);  // queued items were dropped
    EXPECT_EQ(co_await queue.push(4), SendResult::ReceiverGone);
}

TEST(Channel, GoneReceiverFailsSendsAtOnce) { run_awaitable(receiver_gone_fails_sends()); }

// A sender parked on a full queue is released by the receiver's close, not left waiting.
asio::awaitable<void> close_releases_a_parked_sender() {
    auto queue = std::make_shared<BoundedQueue<int>>(1);
    EXPECT_TRUE(queue->try_push(0));
    auto ex = co_await asio::this_coro::executor;
    auto parked = asio::co_spawn(ex, [queue]() -> asio::awaitable<SendResult> { co_return co_await queue->push(1); },
                                 asio::use_awaitable);
    asio::steady_timer later(ex, 20ms);
    auto closer = [&]() -> asio::awaitable<void> {
        co_await later.async_wait(asio::use_awaitable);
        EXPECT_EQ(queue->waiting_senders(), 1u);
        queue->close_receiver();
    };
    const auto result = co_await (std::move(parked) && closer());
    EXPECT_EQ(result, SendResult::ReceiverGone);
    EXPECT_EQ(queue->waiting_senders(), 0u);
}

TEST(Channel, CloseReleasesAParkedSender) { run_awaitable(close_releases_a_parked_sender()); }

asio::awaitable<void> cancelled_wait_leaves_it_usable() {
    auto [tx, rx] = make_channel<int>(8);
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    for (int i = 0; i < 8; ++i) {
        int item = i;
        EXPECT_EQ(tx.try_send(item), SendResult::Sent) << i;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(co_await rx.receive(), i);
}

TEST(Channel, CancelledWaitLeavesItUsable) { run_awaitable(cancelled_wait_leaves_it_usable()); }

asio::awaitable<void> push_with_deadline(BoundedQueue<int>& queue, int value, std::atomic<int>& cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50 + value % 300));
    int item = value;
    // One with a limit of its own, one without: both are cancelled by the race.
    auto r = value % 2 == 0 ? co_await (queue.push(std::move(item)) || t.async_wait(asio::use_awaitable))
                            : co_await (queue.push(std::move(item), 10s) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) ++cancelled;
}

TEST(Channel, CancelledPushesLeaveNoWaitingSenderBehind) {
    asio::io_context ioc;
    BoundedQueue<int> queue(1);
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

// Producers on other strands wake a parked consumer many times over, and a bounded send
// is never more than the capacity ahead of the consumer.
asio::awaitable<void> produce(Sender<int> tx, int n, const std::atomic<int>* received, std::atomic<bool>* overrun) {
    for (int i = 0; i < n; ++i) {
        co_await tx.send(i);
        // Everything sent is received or queued (3 at most), give or take the one item
        // the consumer holds before it counts it.
        if (received && i + 1 > received->load() + 3 + 1) *overrun = true;
    }
}

asio::awaitable<int> consume_all(Receiver<int> rx, std::atomic<int>& received) {
    int sum = 0;
    while (auto v = co_await rx.receive()) {
        sum += *v;
        ++received;
    }
    co_return sum;
}

TEST(Channel, ProducersOnOtherStrandsWakeTheConsumer) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>(3);
    std::atomic<int> received{0};
    std::atomic<bool> overrun{false};
    asio::co_spawn(asio::make_strand(ioc), produce(tx, 5000, &received, &overrun), asio::detached);
    asio::co_spawn(asio::make_strand(ioc), produce(std::move(tx), 5000, nullptr, nullptr), asio::detached);
    auto sum = asio::co_spawn(asio::make_strand(ioc), consume_all(std::move(rx), received), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(20s); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sum.get(), 2 * (4999 * 5000 / 2));
    EXPECT_FALSE(overrun);
}

// A consumer waiting with a hand-over: what is sent while it waits on an empty queue is
// handed over in place (not queued, the consumer left waiting); what the hand-over leaves
// is queued and wakes it; once its wait has ended (an item, a time-out) nothing is
// handed over any more.
asio::awaitable<void> hand_over_while_the_consumer_waits() {
    auto ex = co_await asio::this_coro::executor;
    auto yield = [&] { return asio::post(ex, asio::use_awaitable); };
    BoundedQueue<int> queue(4);
    std::vector<int> handed;
    const HandOver<int> hand_over = [&](int& v) {
        handed.push_back(v);
        if (v % 2) return true;  // odd: done with in place
        v *= 10;                 // even: what is left is queued
        return false;
    };
    std::optional<int> popped;
    bool done = false;
    auto consume = [](BoundedQueue<int>& q, const HandOver<int>* h, std::optional<int>& out,
                      bool& finished) -> asio::awaitable<void> {
        out = co_await q.pop(h);
        finished = true;
    };
    asio::co_spawn(ex, consume(queue, &hand_over, popped, done), asio::detached);
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_TRUE(queue.try_push(1));
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_FALSE(done);
    EXPECT_TRUE(queue.try_push(2));
    for (int i = 0; i < 3 && !done; ++i) co_await yield();
    EXPECT_TRUE(done);
    EXPECT_EQ(popped, 20);
    EXPECT_EQ(handed, (std::vector<int>{1, 2}));

    EXPECT_TRUE(queue.try_push(3));  // nobody waits: queued
    EXPECT_EQ(co_await queue.pop(&hand_over), 3);

    asio::steady_timer timer(ex, 5ms);
    auto raced = co_await (queue.pop(&hand_over) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(queue.try_push(5));  // the timed-out wait offers nothing any more
    EXPECT_EQ(co_await queue.pop(), 5);
    EXPECT_EQ(handed, (std::vector<int>{1, 2}));
}

TEST(Channel, HandOverTakesItemsOnlyWhileTheConsumerWaits) { run_awaitable(hand_over_while_the_consumer_waits()); }

// Counts its own destruction: a frame that holds one has been freed once it counted.
struct FrameProbe {
    explicit FrameProbe(std::atomic<int>& gone) : gone(&gone) {}
    FrameProbe(const FrameProbe&) = delete;
    FrameProbe& operator=(const FrameProbe&) = delete;
    ~FrameProbe() { ++*gone; }
    std::atomic<int>* gone;
};

asio::awaitable<void> pop_holding_the_queue(std::shared_ptr<BoundedQueue<int>> queue, std::atomic<int>& gone) {
    FrameProbe probe(gone);
    co_await queue->pop();
    ADD_FAILURE() << "an empty queue gave an item";
}

asio::awaitable<void> push_into(BoundedQueue<int>& queue, std::atomic<int>& gone) {
    FrameProbe probe(gone);
    EXPECT_EQ(co_await queue.push(1), SendResult::Sent);
}

asio::awaitable<void> receive_holding_the_sender(Sender<int> tx, Receiver<int> rx, std::atomic<int>& gone) {
    FrameProbe probe(gone);
    co_await rx.receive();
    ADD_FAILURE() << "a channel with a live sender ended";
}

// A coroutine still waiting in a queue when its context ends is destroyed with the
// context's other pending operations, whether the frame keeps the queue alive, the queue
// outlives the context, or the frame holds the only sender of its own channel.
TEST(Channel, ContextEndDestroysTheFramesParkedInAQueue) {
    struct Case {
        const char* name;
        std::function<void(asio::io_context&, std::atomic<int>&)> park;
    };
    BoundedQueue<int> outliving(1);
    ASSERT_TRUE(outliving.try_push(0));
    const Case cases[] = {
        {"consumer in a queue only its frame holds",
         [](asio::io_context& ioc, std::atomic<int>& gone) {
             asio::co_spawn(asio::make_strand(ioc),
                            pop_holding_the_queue(std::make_shared<BoundedQueue<int>>(2), gone), asio::detached);
         }},
        {"producer in a full queue that outlives the context",
         [&outliving](asio::io_context& ioc, std::atomic<int>& gone) {
             asio::co_spawn(ioc, push_into(outliving, gone), asio::detached);
         }},
        {"receiver whose frame holds the only sender",
         [](asio::io_context& ioc, std::atomic<int>& gone) {
             auto [tx, rx] = make_channel<int>(2);
             asio::co_spawn(ioc, receive_holding_the_sender(std::move(tx), std::move(rx), gone), asio::detached);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> gone{0};
        {
            asio::io_context ioc;
            c.park(ioc, gone);
            ioc.poll();  // runs until the coroutine is parked
            EXPECT_EQ(gone, 0);
        }
        EXPECT_EQ(gone, 1);
    }
    // The queue that outlived its waiter's context counts no waiter and still works.
    EXPECT_EQ(outliving.waiting_senders(), 0u);
    EXPECT_EQ(outliving.try_pop(), 0);
    EXPECT_TRUE(outliving.try_push(2));
}

// One queue, waiters on two contexts: ending one context takes only its own waiter; the
// other's still completes when room comes.
TEST(Channel, ContextEndTakesOnlyItsOwnWaiters) {
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.try_push(0));
    std::atomic<int> gone_first{0};
    std::atomic<int> gone_second{0};
    asio::io_context second;
    asio::co_spawn(second, push_into(queue, gone_second), asio::detached);
    second.poll();
    {
        asio::io_context first;
        asio::co_spawn(first, push_into(queue, gone_first), asio::detached);
        first.poll();
        EXPECT_EQ(queue.waiting_senders(), 2u);
    }
    EXPECT_EQ(gone_first, 1);
    EXPECT_EQ(gone_second, 0);
    EXPECT_EQ(queue.waiting_senders(), 1u);
    EXPECT_EQ(queue.try_pop(), 0);
    second.poll();
    EXPECT_EQ(gone_second, 1);
    EXPECT_EQ(queue.try_pop(), 1);
}

}  // namespace
}  // namespace kestovarn::common
