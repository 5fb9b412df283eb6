// What the store tests share: a runner for one coroutine with a blocking pool beside it,
// a capture of one log target, reading files whole, and running a step in a child
// process as an unprivileged user (CI runs as root, which ignores file modes).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "common/log.hpp"

namespace kestovarn::daemon::test {

namespace asio = boost::asio;

// Runs coroutines one at a time on this thread; stores save on `blocking()`.
class Runner {
public:
    asio::any_io_executor blocking() { return pool_.get_executor(); }
    asio::any_io_executor io() { return io_.get_executor(); }

    template <class T>
    T run(asio::awaitable<T> task) {
        auto result = asio::co_spawn(io_, std::move(task), asio::use_future);
        io_.restart();
        io_.run();
        return result.get();
    }

private:
    asio::io_context io_;
    asio::thread_pool pool_{2};
};

// Collects what one log target writes while it lives.
class LogCapture {
public:
    explicit LogCapture(std::string_view target)
        : logger_(common::logger(std::string(target))),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        std::erase(sinks, sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines logged so far.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::string slurp(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
unsigned file_mode(const std::filesystem::path& path);
// Names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Runs `step` in a forked child as the user "nobody" when this process is root (as itself
// otherwise) and returns its text: what `step` returned, or "error: " and the error chain.
std::string as_unprivileged(const std::function<std::string()>& step);

// The error chain of `fn`'s exception joined by ": ", or "no error".
std::string error_of(const std::function<void()>& fn);

}  // namespace kestovarn::daemon::test
