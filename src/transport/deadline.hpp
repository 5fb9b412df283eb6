// Racing an operation against a timer (internal to the transport's .cpp files: it pulls
// in the awaitable operators and the steady timer).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace kestovarn::transport::detail {

namespace asio = boost::asio;

// A steady-clock duration of `secs`, capped where now + secs would overflow.
std::chrono::steady_clock::duration deadline_duration(std::uint64_t secs);

// The outcome of an operation, caught so that racing it never fails the race: the
// awaitable `||` waits for the first *successful* branch, so a failing operation would
// otherwise sit out the whole deadline.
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
asio::awaitable<Outcome<T>> catch_outcome(asio::awaitable<T> op) {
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

// `op`'s result or error, or common::Error(timeout_message) when `secs` pass first
// (`op` is cancelled then).
template <class T>
asio::awaitable<T> with_deadline(asio::awaitable<T> op, std::uint64_t secs, std::string timeout_message) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline_duration(secs));
    auto caught = catch_outcome(std::move(op));
    auto result = co_await (std::move(caught) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) throw common::Error(std::move(timeout_message));
    Outcome<T> outcome = std::get<0>(std::move(result));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace kestovarn::transport::detail
