// Racing an operation against a timer. Asio's `a || b` waits for the first branch to
// *succeed*, so an operation that fails would otherwise sit out the whole deadline:
// `catch_outcome` turns its failure into a value, and `outcome_within` / `with_deadline`
// are the race. Every race of an operation against a timer goes through them.
// Internal to .cpp files: it pulls in the awaitable operators and the steady timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace kestovarn::common {

// A steady-clock duration of `secs`, capped where now + secs would overflow.
std::chrono::steady_clock::duration deadline_duration(std::uint64_t secs);

// What an operation ended with, as a value.
template <class T>
struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<Outcome<T>> catch_outcome(boost::asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
        } else {
            out.value.emplace(co_await std::move(op));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// How `op` ended, or nullopt when `limit` passed first (`op` is cancelled then). A failure
// of `op` ends the race at once, with its own error.
template <class T>
boost::asio::awaitable<std::optional<Outcome<T>>> outcome_within(boost::asio::awaitable<T> op,
                                                                 std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // The first to complete ends the race. The timer's wait completes with an error code, so
    // the usual end (the operation first, the timer cancelled) throws nothing: `a || b` would
    // throw and rethrow the cancelled wait's error through every frame on its way.
    auto [order, spawn_error, outcome, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, catch_outcome(std::move(op)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A timer ended by a cancellation of the race itself leaves the operation's own outcome.
    if (order[0] == 1 && !timer_error) co_return std::nullopt;
    if (spawn_error) std::rethrow_exception(spawn_error);
    co_return std::move(outcome);
}

// `op`'s result, or nullopt when `limit` passes first (`op` is cancelled then); a failure
// of `op` is thrown at once.
template <class T>
boost::asio::awaitable<std::optional<T>> value_within(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
    auto outcome = co_await outcome_within(std::move(op), limit);
    if (!outcome) co_return std::nullopt;
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

// `op`'s result or error, or common::Error(timeout_message) when `limit` passes first
// (`op` is cancelled then).
template <class T>
boost::asio::awaitable<T> with_deadline(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                        std::string timeout_message) {
    auto outcome = co_await outcome_within(std::move(op), limit);
    if (!outcome) throw Error(std::move(timeout_message));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

// The same with a limit in whole seconds (capped as deadline_duration caps it).
template <class T>
boost::asio::awaitable<T> with_deadline(boost::asio::awaitable<T> op, std::uint64_t secs, std::string timeout_message) {
    return with_deadline(std::move(op), deadline_duration(secs), std::move(timeout_message));
}

}  // namespace kestovarn::common
