// Async building blocks of the bridge, usable from coroutines on any thread:
// `BoundedQueue<T>`, a bounded multi-producer single-consumer queue whose end is seen
// after its queued items (closing a sender side) and whose producers learn when the
// consumer has gone; `Notify`, a notify-all signal whose interest is registered before
// the caller checks its condition, so a wake-up between check and wait is never lost.
// Internal header: it pulls in Asio's channel machinery.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestovarn::proxy {

namespace asio = boost::asio;

// Asio's `a || b` waits for the first to *succeed*: an operation that fails does not end
// the race. `settle` turns a failure into a value, so a race against a timer or a
// shutdown wait ends at the first completion of either kind. `||` flattens the result:
// index 0 the value, 1 the failure, 2 the other side.
template <class T>
asio::awaitable<std::variant<T, std::exception_ptr>> settle(asio::awaitable<T> op) {
    try {
        co_return co_await std::move(op);
    } catch (...) {
        co_return std::current_exception();
    }
}

template <class V>
auto take_settled(V&& raced) {
    if (raced.index() == 1) std::rethrow_exception(std::get<1>(raced));
    return std::move(std::get<0>(raced));
}

// Fixed-capacity ring: a bounded queue allocates its slots once.
template <class T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(capacity) {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(T&& item) {
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(item));
        ++size_;
    }
    T pop_front() {
        T item = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return item;
    }
    void clear() {
        while (size_ > 0) pop_front();
    }

private:
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// A wake-up token: try_send never blocks, a waiter receives one wake-up at most.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

enum class PushResult { Delivered, ReceiverGone, TimedOut };

template <class T>
class BoundedQueue {
public:
    BoundedQueue(asio::any_io_executor ex, std::size_t capacity)
        : capacity_(capacity), items_(capacity), receiver_wake_(ex, 1), sender_wake_(ex, 1) {}

    // Waits for room; `timeout` bounds the wait when given. `item` is taken by reference
    // (the caller awaits at once, so it outlives the wait): g++ 12 destroys a by-value
    // variant parameter of a coroutine twice.
    asio::awaitable<PushResult> push(T&& item, std::optional<std::chrono::steady_clock::duration> timeout = {}) {
        using namespace asio::experimental::awaitable_operators;
        std::optional<asio::steady_timer> timer;  // made only once the queue was found full
        bool registered = false;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (registered) {
                    --waiting_senders_;
                    registered = false;
                }
                if (receiver_gone_ || senders_closed_) {
                    rewake_senders_locked();
                    co_return PushResult::ReceiverGone;
                }
                if (items_.size() < capacity_) {
                    items_.push_back(std::move(item));
                    receiver_wake_.try_send(boost::system::error_code{});
                    rewake_senders_locked();
                    co_return PushResult::Delivered;
                }
                ++waiting_senders_;
                registered = true;
            }
            // A wait the caller cancels ends this push with its exception; the sender is
            // no longer waiting then, whatever the wait was.
            try {
                if (timeout) {
                    if (!timer) {
                        timer.emplace(co_await asio::this_coro::executor);
                        timer->expires_after(*timeout);
                    }
                    auto r = co_await (sender_wake_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                       timer->async_wait(asio::as_tuple(asio::use_awaitable)));
                    if (r.index() == 1) {
                        std::lock_guard lock(mutex_);
                        --waiting_senders_;
                        rewake_senders_locked();
                        co_return PushResult::TimedOut;
                    }
                } else {
                    co_await sender_wake_.async_receive(asio::as_tuple(asio::use_awaitable));
                }
            } catch (...) {
                std::lock_guard lock(mutex_);
                --waiting_senders_;
                rewake_senders_locked();
                throw;
            }
        }
    }

    // Senders parked in push (for tests of the accounting).
    std::size_t waiting_senders() const {
        std::lock_guard lock(mutex_);
        return waiting_senders_;
    }

    // Never waits: false when full or ended.
    bool try_push(T item) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || senders_closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        receiver_wake_.try_send(boost::system::error_code{});
        return true;
    }

    // The next item, or nothing once the senders closed and the queue is empty.
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            if (auto item = try_pop()) co_return item;
            {
                std::lock_guard lock(mutex_);
                if (senders_closed_ && items_.empty()) co_return std::nullopt;
            }
            co_await receiver_wake_.async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(items_.pop_front());
        if (waiting_senders_ > 0) sender_wake_.try_send(boost::system::error_code{});
        return item;
    }

    // Producers are done: the consumer sees the end after the queued items.
    void close_senders() {
        std::lock_guard lock(mutex_);
        senders_closed_ = true;
        receiver_wake_.try_send(boost::system::error_code{});
        if (waiting_senders_ > 0) sender_wake_.try_send(boost::system::error_code{});
    }

    // The consumer is gone: queued items are dropped, every push fails from now on.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
        if (waiting_senders_ > 0) sender_wake_.try_send(boost::system::error_code{});
    }

    bool receiver_gone() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

private:
    // A woken sender passes the wake-up on while others wait and it would not block them.
    void rewake_senders_locked() {
        if (waiting_senders_ > 0 && (items_.size() < capacity_ || receiver_gone_ || senders_closed_))
            sender_wake_.try_send(boost::system::error_code{});
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    Ring<T> items_;
    std::size_t waiting_senders_ = 0;
    bool senders_closed_ = false;
    bool receiver_gone_ = false;
    WakeChannel receiver_wake_;
    WakeChannel sender_wake_;
};

class Notify {
public:
    class Ticket {
    public:
        // Completes at the first notify_all after the ticket was taken.
        asio::awaitable<void> wait() {
            co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
        }

    private:
        friend class Notify;
        std::shared_ptr<WakeChannel> wake_;
    };

    Ticket subscribe(asio::any_io_executor ex) {
        Ticket t;
        t.wake_ = std::make_shared<WakeChannel>(ex, 1);
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
        waiters_.push_back(t.wake_);
        return t;
    }

    void notify_all() {
        std::vector<std::weak_ptr<WakeChannel>> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(waiters_);
        }
        for (auto& w : waiters)
            if (auto ch = w.lock()) ch->try_send(boost::system::error_code{});
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<WakeChannel>> waiters_;
};

}  // namespace kestovarn::proxy
