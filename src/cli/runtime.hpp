// The one asynchronous runtime every command shares: a worker group with one io_context and
// thread per processor available to the process (connections and links are dealt over the
// workers), and a separate pool for blocking work (file access, program runs). Built once by
// start-up; commands reach it through the executor they run on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/workers.hpp"

namespace kestovarn::cli {

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::thread_pool& blocking() { return blocking_; }
    std::size_t worker_threads() const { return workers_.size(); }

    // Runs `task` on the worker threads and blocks the caller until it completes;
    // rethrows the error it ended with.
    void block_on(boost::asio::awaitable<void> task);

private:
    common::WorkerGroup workers_;
    boost::asio::thread_pool blocking_;
};

// Runs `work` on `pool` and resumes the calling coroutine on its own executor with the
// result, or with the error `work` threw.
boost::asio::awaitable<std::string> run_blocking(boost::asio::thread_pool& pool, std::function<std::string()> work);

// Processors this process may run on (its CPU affinity), at least 1.
std::size_t available_processors();

}  // namespace kestovarn::cli
