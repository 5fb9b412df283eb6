// Shared set-up of the SSH client tests: a private HOME, no agent unless a test adds
// one, a user key authorised by a real sshd, and a known_hosts file naming that sshd.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "ssh/options.hpp"
#include "sshd_fixture.hpp"

namespace kvn_test {

class SshdTest : public ::testing::Test {
public:
    static constexpr const char* labels[] = {"sshd"};

protected:
    TempDir tmp;
    ScopedEnv home{"HOME", (tmp / "home").string()};
    ScopedEnv agent_sock{"SSH_AUTH_SOCK", ""};
    KeyPair user_key = generate_key(tmp / "keys" / "id_ed25519");
    std::unique_ptr<Sshd> sshd;
    fs::path known_hosts = tmp / "known_hosts";

    void SetUp() override {
        fs::create_directories(tmp / "home");
        sshd = std::make_unique<Sshd>(tmp / "sshd", std::vector<std::string>{user_key.public_line});
        write_file(known_hosts, sshd->known_hosts_line() + "\n");
    }

    kestovarn::ssh::SshTargetArgs target_args() const {
        kestovarn::ssh::SshTargetArgs args;
        args.target = "127.0.0.1:" + std::to_string(sshd->port());
        args.identity = {user_key.private_key};
        args.known_hosts = known_hosts;
        args.connect_timeout_secs = 10;
        return args;
    }
};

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
