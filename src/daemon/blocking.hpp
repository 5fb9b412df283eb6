// Work that blocks (file reads and writes, program runs) moved to the daemon's blocking
// pool; the calling task resumes on its own executor with the result or the error.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestovarn::daemon {

template <class T>
boost::asio::awaitable<T> on_blocking_pool(boost::asio::thread_pool& pool, std::function<T()> work) {
    auto initiate = [&pool, work = std::move(work)](auto handler) mutable {
        boost::asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, result ? std::move(*result) : T{});
            });
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace kestovarn::daemon
