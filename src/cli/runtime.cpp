#include "cli/runtime.hpp"

#include <future>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"

namespace kestovarn::cli {

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        auto n = static_cast<std::size_t>(CPU_COUNT(&set));
        if (n > 0) return n;
    }
    auto n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

namespace {

// Each worker holds three descriptors of its own (epoll, eventfd, timerfd): a process held
// to few descriptors runs fewer workers, so they stay a small part of its limit.
constexpr rlim_t descriptors_per_worker = 64;

std::size_t worker_count() {
    std::size_t n = available_processors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        n = std::min<std::size_t>(n, std::max<rlim_t>(limit.rlim_cur / descriptors_per_worker, 1));
    return n;
}

}  // namespace

Runtime::Runtime()
    : workers_(worker_count()),
      // Blocking work waits on files and child programs, not on the processors.
      blocking_(std::max<std::size_t>(workers_.size(), 4)) {}

Runtime::~Runtime() {
    workers_.stop();
    blocking_.stop();
    blocking_.join();
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(workers_.first(), std::move(task), [&done](std::exception_ptr error) {
        if (error) done.set_exception(error);
        else done.set_value();
    });
    workers_.start();
    finished.wait();
    workers_.stop();
    finished.get();
}

boost::asio::awaitable<std::string> run_blocking(boost::asio::thread_pool& pool, std::function<std::string()> work) {
    std::string result;
    co_await common::run_blocking(pool.get_executor(), [&] { result = work(); });
    co_return result;
}

}  // namespace kestovarn::cli
