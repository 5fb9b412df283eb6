#include "common/async.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace kestovarn::common {

// A queued acquire: completes its handler on the handler's own executor, detaching the
// cancellation handler there first.
struct Semaphore::Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    // Set by a cancellation that came after the permit was granted but before the
    // grant reached the waiter (a `||` whose other side finished first discards it).
    std::atomic<bool> cancelled_after_grant{false};
};

namespace {

template <class Handler>
struct WaiterFor final : Semaphore::Waiter {
    WaiterFor(Handler h, asio::cancellation_slot s, Semaphore* sem) : handler(std::move(h)), slot(s), owner(sem) {}
    void complete(boost::system::error_code ec) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [this, self = keep_alive(), ec]() mutable {
            if (slot.is_connected()) slot.clear();
            if (!ec && cancelled_after_grant.load()) {
                owner->release();  // nobody will use it: the next waiter gets it
                ec = asio::error::operation_aborted;
            }
            std::move(handler)(ec);
        });
    }
    std::shared_ptr<Semaphore::Waiter> keep_alive() { return self_reference.lock(); }
    Handler handler;
    asio::cancellation_slot slot;
    Semaphore* owner;
    std::weak_ptr<Semaphore::Waiter> self_reference;
};

}  // namespace

template <class Handler>
void Semaphore::start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterFor<Handler>>(std::move(handler), slot, this);
    w->self_reference = w;
    std::unique_lock lk(mutex_);
    if (permits_ > 0) {
        --permits_;
        lk.unlock();
        w->complete({});
        return;
    }
    // The cancellation handler is in place before the waiter is published: once it is
    // in waiters_, a release() on another thread may complete it (and clear the slot)
    // at any moment.
    if (slot.is_connected()) {
        std::weak_ptr<Waiter> weak = w;
        slot.assign([this, weak](asio::cancellation_type) {
            auto me = weak.lock();
            if (!me) return;
            std::unique_lock lk(mutex_);
            const auto it = std::find(waiters_.begin(), waiters_.end(), me);
            if (it == waiters_.end()) {  // granted, the grant still on its way
                me->cancelled_after_grant.store(true);
                return;
            }
            waiters_.erase(it);
            lk.unlock();
            me->complete(asio::error::operation_aborted);
        });
    }
    waiters_.push_back(std::move(w));
}

asio::awaitable<void> Semaphore::acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
}

bool Semaphore::try_acquire() {
    std::lock_guard lk(mutex_);
    if (permits_ == 0) return false;
    --permits_;
    return true;
}

void Semaphore::release() {
    std::unique_lock lk(mutex_);
    if (waiters_.empty()) {
        ++permits_;
        return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    w->complete({});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await sem_.acquire();
    co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() { return sem_.try_acquire() ? Guard(this) : Guard(); }

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
    auto gate = co_await gate_.lock();
    bool joined = false;
    {
        // Readers already inside hold the resource for us; the check and the count change
        // together so a leaving reader cannot release it in between.
        std::lock_guard lk(count_mutex_);
        if (readers_ > 0) {
            ++readers_;
            joined = true;
        }
    }
    if (joined) co_return ReadGuard(this);
    co_await resource_.acquire();
    {
        std::lock_guard lk(count_mutex_);
        ++readers_;
    }
    co_return ReadGuard(this);
}

void AsyncRwLock::unlock_shared() {
    std::lock_guard lk(count_mutex_);
    if (--readers_ == 0) resource_.release();
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
    auto gate = co_await gate_.lock();
    co_await resource_.acquire();
    co_return WriteGuard(this);
}

Notify::Ticket Notify::ticket() const {
    std::lock_guard lk(mutex_);
    return generation_;
}

asio::awaitable<void> Notify::wait(Ticket t) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> me;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
    {
        std::lock_guard lk(mutex_);
        if (generation_ != t) co_return;
        me = std::make_shared<Waiter>(ex, 1);
        pos = waiters_.insert(waiters_.end(), me);
    }
    struct Unregister {
        Notify* n;
        std::list<std::shared_ptr<Waiter>>::iterator pos;
        std::shared_ptr<Waiter> me;
        ~Unregister() {
            std::lock_guard lk(n->mutex_);
            // notify_all() empties the list; only a cancelled waiter is still in it.
            for (auto it = n->waiters_.begin(); it != n->waiters_.end(); ++it) {
                if (*it == me) {
                    n->waiters_.erase(it);
                    break;
                }
            }
        }
    } unregister{this, pos, me};
    co_await me->async_receive(asio::use_awaitable);
}

void Notify::notify_all() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lk(mutex_);
        ++generation_;
        woken.swap(waiters_);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
}

asio::awaitable<void> run_blocking(asio::any_io_executor pool, std::function<void()> work) {
    auto initiate = [pool, work = std::move(work)](auto handler) mutable {
        asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

asio::thread_pool& blocking_pool() {
    // Blocking work waits on files, sockets and people, not on the processors.
    static asio::thread_pool pool(4);
    return pool;
}

asio::awaitable<void> run_blocking(std::function<void()> work) {
    co_await run_blocking(blocking_pool().get_executor(), std::move(work));
}

}  // namespace kestovarn::common
