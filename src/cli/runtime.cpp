#include "cli/runtime.hpp"

#include <future>
#include <sched.h>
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

Runtime::Runtime()
    : workers_(available_processors()),
      io_(static_cast<int>(workers_)),
      // Blocking work waits on files and child programs, not on the processors.
      blocking_(std::max<std::size_t>(workers_, 4)) {}

Runtime::~Runtime() {
    io_.stop();
    blocking_.stop();
    blocking_.join();
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr error) {
        if (error) done.set_exception(error);
        else done.set_value();
    });
    auto guard = boost::asio::make_work_guard(io_);
    std::vector<std::jthread> threads;
    threads.reserve(workers_);
    for (std::size_t i = 0; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
    finished.wait();
    guard.reset();
    io_.stop();
    threads.clear();
    finished.get();
}

boost::asio::awaitable<std::string> run_blocking(boost::asio::thread_pool& pool, std::function<std::string()> work) {
    std::string result;
    co_await common::run_blocking(pool.get_executor(), [&] { result = work(); });
    co_return result;
}

}  // namespace kestovarn::cli
