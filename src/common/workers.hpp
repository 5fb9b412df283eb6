// The worker threads of the runtime: one io_context per thread rather than one shared by
// all. A connection or link placed on a worker keeps every completion of it on that one
// thread (its strand then costs nothing and no other thread is woken per hop), while new
// connections and links are dealt round-robin over the workers, so load still spreads
// over the processors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace kestovarn::common {

namespace asio = boost::asio;

class WorkerGroup;

// Bytes after which a stream counts as a transfer rather than an exchange: its work then
// leaves the thread that serves its link (its chunks are no longer handed over there, a
// far-side relay moves to a worker of its own), so transfers spread over the processors
// while small exchanges wake no other thread.
inline constexpr std::size_t transfer_bytes = 256 * 1024;

// One worker's context: run by one thread only, so posts from it need not wake another.
class WorkerContext : public asio::io_context {
public:
    WorkerContext() : asio::io_context(1) {}
    // Destroys pending handlers while every sibling's services still exist (see ~WorkerGroup).
    using asio::execution_context::shutdown;
};

class WorkerGroup {
public:
    explicit WorkerGroup(std::size_t workers);
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& first() { return *contexts_.front(); }
    // The worker for the next connection or link, round-robin.
    asio::io_context& next();

    // Starts one thread per worker; each runs until stop().
    void start();
    // Ends every worker's run and joins the threads.
    void stop();

private:
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::jthread> threads_;
    std::atomic<std::size_t> next_{0};
};

// The executor beneath any strands `ex` is wrapped in: a strand made on it is not nested in
// (and serialised with) the strands `ex` runs on.
asio::any_io_executor worker_executor(const asio::any_io_executor& ex);

// Whether `a` and `b` run on the same context (the same worker).
bool same_worker(const asio::any_io_executor& a, const asio::any_io_executor& b);

// A strand of its own on the same context as `ex`, beside (not inside) the strand `ex`
// may be, so tasks started from one task still run in parallel with it.
asio::any_io_executor sibling_strand(const asio::any_io_executor& ex);

// A strand of its own for a new connection or link: on the next worker when `ex` runs on
// a worker group, else as sibling_strand.
asio::any_io_executor spread_strand(const asio::any_io_executor& ex);

// One of at most `limit` places counted in `count` (the exchanges running on a link's or a
// connection's own worker), held until reset or destroyed; `owner` keeps the count alive.
class HomeSlot {
public:
    HomeSlot() = default;
    // Empty when `limit` places are held already.
    static HomeSlot take(std::shared_ptr<const void> owner, std::atomic<std::uint32_t>& count, std::uint32_t limit);
    HomeSlot(HomeSlot&& other) noexcept : owner_(std::move(other.owner_)), count_(std::exchange(other.count_, nullptr)) {}
    HomeSlot& operator=(HomeSlot&& other) noexcept;
    ~HomeSlot() { reset(); }
    explicit operator bool() const { return count_ != nullptr; }
    void reset();

private:
    std::shared_ptr<const void> owner_;
    std::atomic<std::uint32_t>* count_ = nullptr;
};

}  // namespace kestovarn::common
