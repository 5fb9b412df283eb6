// Racing an operation against a deadline: a failure ends the race at once with its own
// cause; only an operation still running when the deadline passes reads as a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/deadline.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestovarn::common::outcome_within;
using kestovarn::common::value_within;
using kestovarn::common::with_deadline;

constexpr Clock::duration deadline = 3s;
constexpr Clock::duration hang_deadline = 300ms;

asio::awaitable<void> pause(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// After `after`, fails (with `fails`) or answers 7.
asio::awaitable<int> op(Clock::duration after, bool fails) {
    if (after > Clock::duration::zero()) co_await pause(after);
    if (fails) throw std::runtime_error("connection refused");
    co_return 7;
}

struct Ended {
    std::string what;  // the value, the error's text, or the time-out message
    Clock::duration elapsed;
};

Ended run(const std::function<asio::awaitable<std::string>()>& race) {
    asio::io_context ioc;
    const auto start = Clock::now();
    auto f = asio::co_spawn(ioc, race(), asio::use_future);
    ioc.run_for(30s);
    Ended out{"", Clock::now() - start};
    try {
        out.what = f.get();
    } catch (const std::exception& e) {
        out.what = e.what();
    }
    return out;
}

TEST(Deadline, AFailureEndsTheRaceAtOnceWithItsOwnCause) {
    struct Case {
        const char* name;
        Clock::duration after;
        bool fails;
        Clock::duration limit;
        std::string expected;
        bool by_deadline;  // the race ends only when the deadline passes
    } cases[] = {
        {"fails at once", 0ms, true, deadline, "connection refused", false},
        {"fails late", 200ms, true, deadline, "connection refused", false},
        {"succeeds", 50ms, false, deadline, "7", false},
        {"hangs", 60s, false, hang_deadline, "timed out", true},
    };
    for (const auto& c : cases) {
        // The three forms of the race, each judged the same way.
        const std::function<asio::awaitable<std::string>()> races[] = {
            [&]() -> asio::awaitable<std::string> {
                co_return std::to_string(co_await with_deadline(op(c.after, c.fails), c.limit, "timed out"));
            },
            [&]() -> asio::awaitable<std::string> {
                auto v = co_await value_within(op(c.after, c.fails), c.limit);
                co_return v ? std::to_string(*v) : std::string("timed out");
            },
            [&]() -> asio::awaitable<std::string> {
                auto o = co_await outcome_within(op(c.after, c.fails), c.limit);
                if (!o) co_return "timed out";
                if (o->error) std::rethrow_exception(o->error);
                co_return std::to_string(*o->value);
            },
        };
        for (std::size_t form = 0; form < std::size(races); ++form) {
            const auto ended = run(races[form]);
            EXPECT_EQ(ended.what, c.expected) << c.name << ", form " << form;
            if (c.by_deadline) {
                EXPECT_GE(ended.elapsed, c.limit) << c.name << ", form " << form;
            } else {
                EXPECT_LT(ended.elapsed, c.limit / 2) << c.name << ", form " << form << ": returned near the deadline";
            }
        }
    }
}

TEST(Deadline, VoidOperations) {
    auto fails = []() -> asio::awaitable<void> {
        co_await pause(10ms);
        throw std::runtime_error("reset by peer");
    };
    const auto ended = run([&]() -> asio::awaitable<std::string> {
        co_await with_deadline(fails(), deadline, "timed out");
        co_return "done";
    });
    EXPECT_EQ(ended.what, "reset by peer");
    EXPECT_LT(ended.elapsed, deadline / 2);
}

// A race cancelled from outside ends with the operation's own outcome (its cancellation),
// never as a time-out, whichever of the two cancelled waits completes first.
TEST(Deadline, ARaceCancelledFromOutsideIsNoTimeOut) {
    for (int round = 0; round < 20; ++round) {
        asio::io_context ioc;
        asio::cancellation_signal cancel;
        auto raced = []() -> asio::awaitable<std::string> {
            auto o = co_await outcome_within(op(60s, false), deadline);
            if (!o) co_return "timed out";
            if (o->error) co_return "operation's own error";
            co_return std::to_string(*o->value);
        };
        std::optional<std::string> what;
        asio::co_spawn(ioc, raced(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string v) {
                           what = e ? std::string("failed") : v;
                       }));
        asio::steady_timer later(ioc, 20ms);
        later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
        ioc.run_for(10s);
        ASSERT_TRUE(what.has_value()) << "round " << round;
        EXPECT_EQ(*what, "operation's own error") << "round " << round;
    }
}

}  // namespace
