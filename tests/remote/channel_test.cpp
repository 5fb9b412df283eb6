// The serve loop's channels: the end comes after the queued items, a gone receiver
// fails sends at once, and a cancelled wait leaves the channel fully usable.
#include <gtest/gtest.h>

#include "remote/channel.hpp"
#include "support.hpp"

namespace kestovarn::remote {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;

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
}

TEST(Channel, EndComesAfterTheQueuedItems) {
    Runtime rt;
    rt.run(end_after_queued_items());
}

asio::awaitable<void> receiver_gone_fails_sends() {
    auto [tx, rx] = make_channel<int>(1);
    int item = 1;
    EXPECT_EQ(tx.try_send(item), SendResult::Sent);
    item = 2;
    EXPECT_EQ(tx.try_send(item), SendResult::Full);
    EXPECT_EQ(co_await tx.send_within(3, std::chrono::milliseconds(20)), SendResult::TimedOut);
    rx.close();
    EXPECT_EQ(tx.try_send(item), SendResult::ReceiverGone);
    EXPECT_FALSE(co_await tx.send(4));
}

TEST(Channel, GoneReceiverFailsSendsAtOnce) {
    Runtime rt;
    rt.run(receiver_gone_fails_sends());
}

asio::awaitable<void> cancelled_wait_leaves_it_usable() {
    auto [tx, rx] = make_channel<int>(8);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    for (int i = 0; i < 8; ++i) {
        int item = i;
        EXPECT_EQ(tx.try_send(item), SendResult::Sent) << i;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(co_await rx.receive(), i);
}

TEST(Channel, CancelledWaitLeavesItUsable) {
    Runtime rt;
    rt.run(cancelled_wait_leaves_it_usable());
}

// A producer on another strand wakes a parked consumer, many times over.
asio::awaitable<void> produce(Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) co_await tx.send(i);
}

asio::awaitable<int> consume_all(Receiver<int> rx) {
    int sum = 0;
    while (auto v = co_await rx.receive()) sum += *v;
    co_return sum;
}

TEST(Channel, ProducersOnOtherStrandsWakeTheConsumer) {
    Runtime rt(4);
    auto [tx, rx] = make_channel<int>(3);
    asio::co_spawn(asio::make_strand(rt.ioc()), produce(tx, 5000), asio::detached);
    asio::co_spawn(asio::make_strand(rt.ioc()), produce(std::move(tx), 5000), asio::detached);
    EXPECT_EQ(rt.run(consume_all(std::move(rx))), 2 * (4999 * 5000 / 2));
}

}  // namespace
}  // namespace kestovarn::remote
