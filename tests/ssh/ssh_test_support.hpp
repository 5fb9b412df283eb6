// Shared parts of the SSH client tests: the sshd fixture base (support/sshd_test.hpp), captured
// log messages and error chains.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "support/sshd_test.hpp"

namespace kvn_test {

// Collects the messages of the named log targets at every level while it lives.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<Sink>()) {
        for (auto& t : targets) {
            auto log = kestovarn::common::logger(t);
            saved_.push_back({log, log->level()});
            log->sinks().push_back(sink_);
            log->set_level(spdlog::level::trace);
        }
    }
    ~LogCapture() {
        for (auto& [log, level] : saved_) {
            log->sinks().pop_back();
            log->set_level(level);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "LEVEL message" lines in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex_);
        return sink_->lines;
    }
    std::size_t count_starting(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
        using spdlog::sinks::base_sink<std::mutex>::mutex_;
    };
    std::shared_ptr<Sink> sink_;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved_;
};

// The error chain of a failed call, joined with ": ".
template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return kestovarn::common::error_line(e);
    }
    return "no error";
}

}  // namespace kvn_test
