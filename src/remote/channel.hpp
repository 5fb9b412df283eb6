// Bounded multi-producer, single-consumer channels of the serve loop (frames toward
// the link writer, chunks toward a destination, datagrams toward an association).
// The end is automatic: once every Sender copy is gone the receiver gets the items
// still queued and then the end; once the Receiver is gone every send fails at once.
// Waits honour per-operation cancellation (the `||` operator), from any thread.
//
// Built on a mutex and parked completion handlers rather than Asio 1.81's
// experimental channels: cancelling a receive there leaves the channel in a state
// where later sends block or fail although the buffer has room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestovarn::remote {

namespace asio = boost::asio;

// Full only comes from try_send, TimedOut only from send_within.
enum class SendResult { Sent, Full, ReceiverGone, TimedOut };

namespace detail {

// A parked completion with the executor of the coroutine that waits.
struct WakeHandler {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(boost::system::error_code)> handler;
};

inline void complete_later(WakeHandler w, boost::system::error_code ec) {
    // Never inline: the waker may hold locks of its own.
    auto ex = w.executor;
    asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

// Handlers parked until the state they wait for may have changed; each re-checks.
class WaitList {
public:
    std::uint64_t park(WakeHandler handler) {
        entries_.push_back(Entry{next_key_, std::move(handler)});
        return next_key_++;
    }
    // Removes the entry under `key`, if it is still parked.
    std::optional<WakeHandler> take(std::uint64_t key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            WakeHandler h = std::move(it->handler);
            entries_.erase(it);
            return h;
        }
        return std::nullopt;
    }
    void take_one(std::vector<WakeHandler>& out) {
        if (entries_.empty()) return;
        out.push_back(std::move(entries_.front().handler));
        entries_.pop_front();
    }
    void take_all(std::vector<WakeHandler>& out) {
        for (auto& e : entries_) out.push_back(std::move(e.handler));
        entries_.clear();
    }

private:
    struct Entry {
        std::uint64_t key;
        WakeHandler handler;
    };
    std::deque<Entry> entries_;
    std::uint64_t next_key_ = 0;
};

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_gone = false;
    WaitList receivers;  // at most the one Receiver
    WaitList senders_waiting;

    static void wake(std::vector<WakeHandler>& handlers) {
        for (auto& h : handlers) complete_later(std::move(h), {});
    }

    // Completes when `ready()` (checked under the lock) holds, or when woken for a
    // re-check; operation_aborted when cancelled.
    template <class Ready>
    asio::awaitable<boost::system::error_code> wait(WaitList ChannelState::*list, Ready ready) {
        auto self = this->shared_from_this();
        auto ex = co_await asio::this_coro::executor;
        auto initiate = [self, list, ready, ex](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            WakeHandler parked{ex, std::move(handler)};
            std::unique_lock lock(self->mutex);
            if (ready(*self)) {
                lock.unlock();
                complete_later(std::move(parked), {});
                return;
            }
            auto key = ((*self).*list).park(std::move(parked));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<ChannelState>(self), list, key](asio::cancellation_type) {
                    auto state = weak.lock();
                    if (!state) return;
                    std::unique_lock lock(state->mutex);
                    auto h = ((*state).*list).take(key);
                    lock.unlock();
                    if (h) complete_later(std::move(*h), asio::error::operation_aborted);
                });
            }
        };
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
        co_return ec;
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Never waits. Leaves `item` untouched unless it was queued.
    SendResult try_send(T& item) {
        std::vector<detail::WakeHandler> woken;
        SendResult result;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return SendResult::ReceiverGone;
            if (state_->items.size() >= state_->capacity) return SendResult::Full;
            state_->items.push_back(std::move(item));
            state_->receivers.take_one(woken);
            result = SendResult::Sent;
        }
        detail::ChannelState<T>::wake(woken);
        return result;
    }

    // Waits for room, without limit; false when the receiver is gone (or cancelled).
    // g++ 12: never pass a braced aggregate temporary here (`send(Close{...})` inside
    // co_await is copied bitwise into the coroutine); name it first.
    asio::awaitable<bool> send(T item) {
        for (;;) {
            switch (try_send(item)) {
                case SendResult::Sent: co_return true;
                case SendResult::ReceiverGone: co_return false;
                default: break;
            }
            auto ec = co_await state_->wait(&detail::ChannelState<T>::senders_waiting, [](auto& s) {
                return s.receiver_gone || s.items.size() < s.capacity;
            });
            if (ec) co_return false;
        }
    }

    // Waits for room at most `limit`; the timer is made only when the queue is full.
    asio::awaitable<SendResult> send_within(T item, std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        auto fast = try_send(item);
        if (fast != SendResult::Full) co_return fast;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto result = co_await (send(std::move(item)) || timer.async_wait(asio::use_awaitable));
        if (result.index() == 1) co_return SendResult::TimedOut;
        co_return std::get<0>(result) ? SendResult::Sent : SendResult::ReceiverGone;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::vector<detail::WakeHandler> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->receivers.take_all(woken);
        }
        detail::ChannelState<T>::wake(woken);
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next item, or nullopt once every sender is gone and the queue is drained.
    // Throws operation_aborted when cancelled.
    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_receive()) co_return item;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->senders == 0 && state_->items.empty()) co_return std::nullopt;
            }
            auto ec = co_await state_->wait(&detail::ChannelState<T>::receivers, [](auto& s) {
                return !s.items.empty() || s.senders == 0;
            });
            if (ec) throw boost::system::system_error(ec);
        }
    }

    // An item already queued, without waiting.
    std::optional<T> try_receive() {
        std::vector<detail::WakeHandler> woken;
        std::optional<T> out;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return out;
            out.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
            state_->senders_waiting.take_one(woken);
        }
        detail::ChannelState<T>::wake(woken);
        return out;
    }

    // Every later send fails at once; queued items are dropped.
    void close() {
        if (!state_) return;
        std::vector<detail::WakeHandler> woken;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped.swap(state_->items);
            state_->senders_waiting.take_all(woken);
        }
        detail::ChannelState<T>::wake(woken);
        state_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestovarn::remote
