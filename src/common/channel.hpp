// The bounded multi-producer, single-consumer queue every plane uses (frames toward a link
// writer, chunks toward a destination or a local client, datagrams, open answers), from
// coroutines on any thread. Two faces over one state:
// - `make_channel` gives a Sender and a Receiver whose ends are automatic: once every
//   Sender copy is gone the receiver gets the items still queued and then the end; once
//   the Receiver is gone every send fails at once.
// - `BoundedQueue`, one shared object whose owner ends it explicitly: `close_senders` (the
//   consumer still gets what is queued, then the end) and `close_receiver` (queued items
//   are dropped, every push fails from then on).
// Waits honour per-operation cancellation (the `||` operator): a cancelled wait leaves
// nothing parked, so no sender stays counted as waiting. A wait belongs to the context of
// the executor it resumes on: that context's shutdown (its destruction, or a worker
// group's end) destroys the parked wait and the coroutine frames it owns, as it does
// every other pending operation.
// A consumer may wait with a hand-over (`pop(&hand_over)`): while it is parked on an empty
// queue, a producer calls the hand-over in place of queuing the item, on the producer's
// thread and under the queue's lock (so never beside the consumer's own work), and queues
// only what it leaves. A consumer whose work per item is one non-blocking write (a
// socket's send) thus takes an item without waking its thread.
//
// Built on a mutex and parked completion handlers rather than Asio 1.81's experimental
// channels: cancelling a receive there leaves the channel in a state where later sends
// block or fail although the buffer has room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/deadline.hpp"
#include "common/io_error.hpp"

namespace kestovarn::common {

// Full only comes from a send that never waits, TimedOut only from one with a limit.
enum class SendResult { Sent, Full, ReceiverGone, TimedOut };

// Does the consumer's work on an item where the producer is; true when the item is done
// with, false to queue it (as it is left: whole, or what remains of it). Must not wait.
template <class T>
using HandOver = std::function<bool(T&)>;

namespace detail {

// A parked completion with the executor of the coroutine that waits. Boost 1.81's
// any_completion_handler wraps itself without end when it is copied or move-assigned
// (both go through its converting constructor), so a WakeHandler is only ever
// move-constructed: the wait list is a std::list, whose erase moves nothing.
struct WakeHandler {
    template <class Handler>
    WakeHandler(boost::asio::any_io_executor ex, Handler&& h) : executor(std::move(ex)), handler(std::move(h)) {}
    WakeHandler(WakeHandler&&) noexcept = default;
    WakeHandler(const WakeHandler&) = delete;
    WakeHandler& operator=(const WakeHandler&) = delete;
    WakeHandler& operator=(WakeHandler&&) = delete;

    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
};
static_assert(std::is_nothrow_move_constructible_v<WakeHandler>);

inline void complete_later(WakeHandler w, boost::system::error_code ec) {
    // Never inline: the waker may hold locks of its own.
    auto ex = w.executor;
    // The handler sits behind a shared_ptr so that nothing copies the completion itself,
    // however Asio moves or copies the posted function.
    auto h = std::make_shared<WakeHandler>(std::move(w));
    boost::asio::post(ex, [h, ec] { std::move(h->handler)(ec); });
}

// Handlers parked until the state they wait for may have changed; each re-checks.
class WaitList {
public:
    std::uint64_t park(WakeHandler handler) {
        entries_.emplace_back(next_key_, std::move(handler));
        return next_key_++;
    }
    // Removes the entry under `key`, if it is still parked.
    std::optional<WakeHandler> take(std::uint64_t key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            std::optional<WakeHandler> h(std::move(it->handler));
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
    void take_of(const boost::asio::execution_context& context, std::vector<WakeHandler>& out) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto& resumes_on = boost::asio::query(it->handler.executor,
                                                  boost::asio::execution::context_as<boost::asio::execution_context&>);
            if (&resumes_on != &context) {
                ++it;
                continue;
            }
            out.push_back(std::move(it->handler));
            it = entries_.erase(it);
        }
    }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Entry(std::uint64_t k, WakeHandler h) : key(k), handler(std::move(h)) {}
        std::uint64_t key;
        WakeHandler handler;
    };
    std::list<Entry> entries_;
    std::uint64_t next_key_ = 0;
};

// A queue whose parked waits a context's shutdown takes back.
class ParkedWaits {
public:
    virtual ~ParkedWaits() = default;
    // Unparks every wait that would resume on `context` into `out`; the caller destroys
    // them with no lock held (a frame's destruction may touch this queue again).
    virtual void take_waits_of(const boost::asio::execution_context& context, std::vector<WakeHandler>& out) = 0;
};

// Per context, the queues that have had waits parked for it. A parked coroutine's frame
// usually keeps its queue alive, and the queue keeps the frame: nothing but this
// service's shutdown would ever free either.
class QueueWaitService final : public boost::asio::execution_context::service {
public:
    using key_type = QueueWaitService;
    static inline boost::asio::execution_context::id id;

    explicit QueueWaitService(boost::asio::execution_context& context);

    // Remembers `queue` until this context shuts down or the queue is gone. The token
    // expires at shutdown, so a queue can tell whether it is still tracked here.
    std::weak_ptr<const void> track(std::weak_ptr<ParkedWaits> queue);

private:
    void shutdown() override;

    std::mutex mutex_;
    std::unordered_map<const ParkedWaits*, std::weak_ptr<ParkedWaits>> queues_;
    std::size_t prune_at_ = 64;
    std::shared_ptr<const void> alive_;
};

// The contexts a queue is tracked in (most often exactly one).
class TrackedContexts {
public:
    // Called with the queue's lock held, before a wait resuming on `ex` is parked.
    void track(const boost::asio::any_io_executor& ex, const std::weak_ptr<ParkedWaits>& queue) {
        auto& context = boost::asio::query(ex, boost::asio::execution::context_as<boost::asio::execution_context&>);
        for (const auto& e : entries_)
            if (e.context == &context && !e.token.expired()) return;
        // An expired token is a context that shut down; another may since sit at its address.
        std::erase_if(entries_, [](const Entry& e) { return e.token.expired(); });
        entries_.push_back({&context, boost::asio::use_service<QueueWaitService>(context).track(queue)});
    }

private:
    struct Entry {
        const boost::asio::execution_context* context;  // identity only, never used
        std::weak_ptr<const void> token;
    };
    std::vector<Entry> entries_;
};

template <class T>
class ChannelState final : public ParkedWaits, public std::enable_shared_from_this<ChannelState<T>> {
public:
    explicit ChannelState(std::size_t cap) : capacity_(cap) {}

    void take_waits_of(const boost::asio::execution_context& context, std::vector<WakeHandler>& out) override {
        std::lock_guard lock(mutex_);
        const std::size_t before = out.size();
        receivers_.take_of(context, out);
        if (out.size() != before) hand_over_ = nullptr;  // its frame goes with the wait
        senders_waiting_.take_of(context, out);
    }

    // Never waits. Leaves `item` untouched unless it was queued.
    SendResult try_send(T& item) {
        std::vector<WakeHandler> woken;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || senders_closed_) return SendResult::ReceiverGone;
            if (items_.size() >= capacity_) return SendResult::Full;
            // The consumer stays parked when its hand-over took the item whole.
            if (hand_over_ && items_.empty() && (*hand_over_)(item)) return SendResult::Sent;
            items_.push_back(std::move(item));
            take_receiver(woken);
        }
        wake(woken);
        return SendResult::Sent;
    }

    // Waits for room without limit; ReceiverGone when the queue ended first. `item` is a
    // reference the caller keeps alive across the wait (g++ 12 destroys a by-value
    // variant parameter of a coroutine twice).
    boost::asio::awaitable<SendResult> send(T& item) {
        auto self = this->shared_from_this();
        for (;;) {
            const auto result = try_send(item);
            if (result != SendResult::Full) co_return result;
            // A cancelled wait ends the send with the cancellation.
            auto ec = co_await wait(&ChannelState::senders_waiting_, [](ChannelState& s) {
                return s.receiver_gone_ || s.senders_closed_ || s.items_.size() < s.capacity_;
            });
            if (ec) throw_io_error(ec);
        }
    }

    // Waits for room at most `limit`; the timer is made only when the queue is full.
    boost::asio::awaitable<SendResult> send_within(T& item, std::chrono::steady_clock::duration limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto self = this->shared_from_this();
        const auto fast = try_send(item);
        if (fast != SendResult::Full) co_return fast;
        auto result = co_await outcome_within(send(item), limit);
        if (!result) co_return SendResult::TimedOut;
        if (result->error) std::rethrow_exception(result->error);
        co_return *result->value;
    }

    std::optional<T> try_receive() {
        std::vector<WakeHandler> woken;
        std::optional<T> out;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
            senders_waiting_.take_one(woken);
        }
        wake(woken);
        return out;
    }

    // The next item, or nullopt once the senders ended and the queue is drained. Throws
    // operation_aborted when cancelled. `hand_over` (kept alive by the caller across the
    // wait) is offered the items sent while this waits on an empty queue.
    boost::asio::awaitable<std::optional<T>> receive(const HandOver<T>* hand_over = nullptr) {
        auto self = this->shared_from_this();
        for (;;) {
            if (auto item = try_receive()) co_return item;
            {
                std::lock_guard lock(mutex_);
                if (senders_ended() && items_.empty()) co_return std::nullopt;
            }
            auto ec = co_await wait(
                &ChannelState::receivers_, [](ChannelState& s) { return !s.items_.empty() || s.senders_ended(); },
                hand_over);
            if (ec) throw_io_error(ec);
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    // The last sender gone ends the queue as close_senders does.
    void release_sender() {
        std::vector<WakeHandler> woken;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) take_receiver(woken);
        }
        wake(woken);
    }

    void close_senders() {
        std::vector<WakeHandler> woken;
        {
            std::lock_guard lock(mutex_);
            senders_closed_ = true;
            take_receiver(woken);
            senders_waiting_.take_all(woken);
        }
        wake(woken);
    }

    void close_receiver() {
        std::vector<WakeHandler> woken;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(items_);
            senders_waiting_.take_all(woken);
        }
        wake(woken);
    }

    bool receiver_gone() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

    std::size_t waiting_senders() const {
        std::lock_guard lock(mutex_);
        return senders_waiting_.size();
    }

private:
    bool senders_ended() const { return senders_ == 0 || senders_closed_; }

    // The parked consumer (at most one), woken: its hand-over ends with its wait.
    void take_receiver(std::vector<WakeHandler>& out) {
        hand_over_ = nullptr;
        receivers_.take_all(out);
    }

    static void wake(std::vector<WakeHandler>& handlers) {
        for (auto& h : handlers) complete_later(std::move(h), {});
    }

    // Completes when `ready()` (checked under the lock) holds, or when woken for a
    // re-check; operation_aborted when cancelled.
    template <class Ready>
    boost::asio::awaitable<boost::system::error_code> wait(WaitList ChannelState::*list, Ready ready,
                                                           const HandOver<T>* hand_over = nullptr) {
        auto self = this->shared_from_this();
        auto ex = co_await boost::asio::this_coro::executor;
        auto initiate = [self, list, ready, ex, hand_over](auto handler) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            WakeHandler parked{ex, std::move(handler)};
            std::unique_lock lock(self->mutex_);
            if (ready(*self)) {
                lock.unlock();
                complete_later(std::move(parked), {});
                return;
            }
            self->contexts_.track(ex, self->weak_from_this());
            auto key = ((*self).*list).park(std::move(parked));
            if (list == &ChannelState::receivers_) self->hand_over_ = hand_over;
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<ChannelState>(self), list, key](boost::asio::cancellation_type) {
                    auto state = weak.lock();
                    if (!state) return;
                    std::unique_lock lock(state->mutex_);
                    auto h = ((*state).*list).take(key);
                    if (h && list == &ChannelState::receivers_) state->hand_over_ = nullptr;
                    lock.unlock();
                    if (h) complete_later(std::move(*h), boost::asio::error::operation_aborted);
                });
            }
        };
        constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate,
                                                                                                           token);
        co_return ec;
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    const std::size_t capacity_;
    std::size_t senders_ = 1;
    bool senders_closed_ = false;
    bool receiver_gone_ = false;
    WaitList receivers_;  // at most the one consumer
    WaitList senders_waiting_;
    TrackedContexts contexts_;
    const HandOver<T>* hand_over_ = nullptr;  // set while the consumer waits with one
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Never waits. Leaves `item` untouched unless it was queued.
    SendResult try_send(T& item) { return state_->try_send(item); }

    // Waits for room, without limit; false when the receiver is gone (or cancelled).
    // g++ 12: never pass a braced aggregate temporary here (`send(Close{...})` inside
    // co_await is copied bitwise into the coroutine); name it first.
    boost::asio::awaitable<bool> send(T item) {
        try {
            co_return co_await state_->send(item) == SendResult::Sent;
        } catch (const boost::system::system_error&) {
            co_return false;
        }
    }

    boost::asio::awaitable<SendResult> send_within(T item, std::chrono::steady_clock::duration limit) {
        co_return co_await state_->send_within(item, limit);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (state_) std::exchange(state_, nullptr)->release_sender();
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
    boost::asio::awaitable<std::optional<T>> receive() { return state_->receive(); }
    // As receive; while it waits on an empty queue, sends are offered to `hand_over`
    // first (see the top of this file). `hand_over` must outlive the wait.
    boost::asio::awaitable<std::optional<T>> receive(const HandOver<T>* hand_over) {
        return state_->receive(hand_over);
    }

    // An item already queued, without waiting.
    std::optional<T> try_receive() { return state_->try_receive(); }

    // Every later send fails at once; queued items are dropped.
    void close() {
        if (state_) std::exchange(state_, nullptr)->close_receiver();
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

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room; `timeout` bounds the wait when given. Sent, ReceiverGone (either end
    // closed) or TimedOut; a cancelled wait ends with its exception. `item` is taken by
    // reference: the caller awaits at once, so it outlives the wait.
    boost::asio::awaitable<SendResult> push(T&& item,
                                            std::optional<std::chrono::steady_clock::duration> timeout = {}) {
        if (timeout) co_return co_await state_->send_within(item, *timeout);
        co_return co_await state_->send(item);
    }

    // Never waits: false when full or ended.
    bool try_push(T item) { return state_->try_send(item) == SendResult::Sent; }

    // The next item, or nothing once the senders closed and the queue is empty.
    boost::asio::awaitable<std::optional<T>> pop() { return state_->receive(); }
    // As pop; while it waits on an empty queue, pushes are offered to `hand_over` first
    // (see the top of this file). `hand_over` must outlive the wait.
    boost::asio::awaitable<std::optional<T>> pop(const HandOver<T>* hand_over) { return state_->receive(hand_over); }
    std::optional<T> try_pop() { return state_->try_receive(); }

    // Producers are done: the consumer sees the end after the queued items, pushes fail.
    void close_senders() { state_->close_senders(); }
    // The consumer is gone: queued items are dropped, every push fails from now on.
    void close_receiver() { state_->close_receiver(); }
    bool receiver_gone() const { return state_->receiver_gone(); }

    // Senders parked in push (for tests of the accounting).
    std::size_t waiting_senders() const { return state_->waiting_senders(); }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace kestovarn::common
