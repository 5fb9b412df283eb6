// Asynchronous coordination between tasks on the shared runtime: a counting semaphore,
// the async mutex, the async read-write lock (writers preferred, so a steady stream of
// readers cannot starve a writer), the Notify that wakes every waiter, and the hand-off
// of blocking work to a thread pool; the bounded queue is common/channel.hpp. All are
// safe to use from any thread and any executor; a waiter cancelled while it waits (e.g.
// by a time-out raced with `||`) takes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestovarn::common {

namespace asio = boost::asio;

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits in arrival order. A cancelled wait (terminal, partial or total) ends with
    // operation_aborted and takes no permit.
    asio::awaitable<void> acquire();
    bool try_acquire();
    // Returns one permit, handing it to the oldest waiter if there is one; never blocks.
    void release();

    struct Waiter;  // a queued acquire (defined where acquire is)

private:
    template <class Handler>
    void start_wait(Handler handler);

    std::mutex mutex_;
    std::size_t permits_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() : sem_(1) {}

    // Waits in arrival order; the guard unlocks when it goes out of scope.
    asio::awaitable<Guard> lock();
    Guard try_lock();
    void unlock() { sem_.release(); }

private:
    Semaphore sem_;
};

class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
        ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                unlock();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() { unlock(); }
        void unlock() {
            if (l_) std::exchange(l_, nullptr)->unlock_shared();
        }

    private:
        AsyncRwLock* l_ = nullptr;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
        WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                unlock();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() { unlock(); }
        void unlock() {
            if (l_) std::exchange(l_, nullptr)->resource_.release();
        }

    private:
        AsyncRwLock* l_ = nullptr;
    };

    AsyncRwLock() : resource_(1) {}

    asio::awaitable<ReadGuard> lock_shared();
    asio::awaitable<WriteGuard> lock();

private:
    void unlock_shared();

    // A writer holds the gate while it waits for the readers inside to leave, so readers
    // that come after it queue behind it.
    AsyncMutex gate_;
    Semaphore resource_;   // held by the writer, or on behalf of all readers inside
    std::mutex count_mutex_;
    std::size_t readers_ = 0;
};

// Wakes every task waiting at the moment of notify_all(). To test a condition and then
// wait without missing a notification in between, take a ticket first:
//   auto t = notify.ticket(); if (!ready()) co_await notify.wait(t);
class Notify {
public:
    using Ticket = std::uint64_t;

    Ticket ticket() const;
    // Returns at once when notify_all() ran after `t` was taken.
    asio::awaitable<void> wait(Ticket t);
    asio::awaitable<void> wait() { return wait(ticket()); }
    void notify_all();

private:
    using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    mutable std::mutex mutex_;
    Ticket generation_ = 0;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

// Runs `work` on `pool` (the blocking threads: file writes, program runs) and resumes the
// calling coroutine on its own executor, rethrowing what `work` threw.
asio::awaitable<void> run_blocking(asio::any_io_executor pool, std::function<void()> work);

// The pool for blocking work that areas below the command line start on their own
// (key, certificate and program files, the local ssh-agent), so that no io thread
// waits on a file or on a person confirming a signature. Lives until the process exits.
asio::thread_pool& blocking_pool();
// run_blocking on blocking_pool().
asio::awaitable<void> run_blocking(std::function<void()> work);

}  // namespace kestovarn::common
