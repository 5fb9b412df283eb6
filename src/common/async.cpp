#include "common/async.hpp"

#include <algorithm>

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
};

namespace {

template <class Handler>
struct WaiterFor final : Semaphore::Waiter {
    WaiterFor(Handler h, asio::cancellation_slot s) : handler(std::move(h)), slot(s) {}
    void complete(boost::system::error_code ec) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), s = slot, ec]() mutable {
            if (s.is_connected()) s.clear();
            std::move(h)(ec);
        });
    }
    Handler handler;
    asio::cancellation_slot slot;
};

}  // namespace

template <class Handler>
void Semaphore::start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<WaiterFor<Handler>>(std::move(handler), slot);
    std::unique_lock lk(mutex_);
    if (permits_ > 0) {
        --permits_;
        lk.unlock();
        w->complete({});
        return;
    }
    waiters_.push_back(w);
    lk.unlock();
    if (slot.is_connected()) {
        std::weak_ptr<Waiter> weak = w;
        slot.assign([this, weak](asio::cancellation_type) {
            auto me = weak.lock();
            if (!me) return;
            std::unique_lock lk(mutex_);
            const auto it = std::find(waiters_.begin(), waiters_.end(), me);
            if (it == waiters_.end()) return;  // already granted
            waiters_.erase(it);
            lk.unlock();
            me->complete(asio::error::operation_aborted);
        });
    }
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

}  // namespace kestovarn::common
