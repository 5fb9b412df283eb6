// A file's logger, looked up once: `const auto& log() { return common::logger_once<"kestovarn::x">(); }`
// is the one form of the per-file accessor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "common/log.hpp"

namespace kestovarn::common {

// A logger target as a template argument.
template <std::size_t N>
struct LoggerTarget {
    constexpr LoggerTarget(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

template <LoggerTarget Target>
const std::shared_ptr<spdlog::logger>& logger_once() {
    static const auto logger = common::logger(std::string(Target.chars));
    return logger;
}

}  // namespace kestovarn::common
