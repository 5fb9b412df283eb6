#include "common/workers.hpp"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace kestovarn::common {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

const asio::io_context* context_of(const asio::any_io_executor& ex) {
    const auto* strand = ex.target<Strand>();
    return strand ? &strand->get_inner_executor().context() : nullptr;
}

TEST(Strands, SiblingsSitBesideTheirStrandOnItsContext) {
    asio::io_context ctx;
    const asio::any_io_executor listener_strand = asio::make_strand(ctx.get_executor());
    for (const asio::any_io_executor& ex : {asio::any_io_executor(ctx.get_executor()), listener_strand}) {
        for (const auto& made : {sibling_strand(ex), spread_strand(ex)}) {
            EXPECT_EQ(context_of(made), &ctx);
            EXPECT_NE(made, listener_strand);
        }
    }
}

TEST(Strands, SpreadDealsNewTasksOverTheWorkers) {
    WorkerGroup group(3);
    const asio::any_io_executor on_first = asio::make_strand(group.first().get_executor());
    std::set<const asio::io_context*> seen;
    for (int i = 0; i < 3; ++i) seen.insert(context_of(spread_strand(on_first)));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.contains(nullptr));
    EXPECT_EQ(context_of(sibling_strand(on_first)), &group.first());
}

TEST(WorkerGroup, EachWorkerRunsOnOneThreadOfItsOwn) {
    WorkerGroup group(3);
    group.start();
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        std::promise<std::thread::id> ran;
        auto& ctx = group.next();
        asio::post(ctx, [&] { ran.set_value(std::this_thread::get_id()); });
        const auto id = ran.get_future().get();
        EXPECT_NE(id, std::this_thread::get_id());
        threads.insert(id);
    }
    EXPECT_EQ(threads.size(), 3u);
    group.stop();
}

// Work left queued on one worker may own objects of another; tearing the group down
// destroys it without touching a destroyed service.
TEST(WorkerGroup, TearsDownWorkThatHoldsObjectsOfSiblings) {
    std::atomic<int> destroyed{0};
    {
        WorkerGroup group(2);
        auto& a = group.next();
        auto& b = group.next();
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            auto timer = std::make_shared<asio::steady_timer>(*to, std::chrono::hours(1));
            struct Counted {
                std::atomic<int>& n;
                ~Counted() { ++n; }
            };
            auto counted = std::make_shared<Counted>(destroyed);
            asio::post(*from, [timer, counted] {});
            timer->async_wait([timer, counted](boost::system::error_code) {});
        }
    }
    EXPECT_EQ(destroyed.load(), 2);
}

}  // namespace
}  // namespace kestovarn::common
