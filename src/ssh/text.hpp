// Small text helpers shared by the SSH client's translation units.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ssh/messages.hpp"

namespace kestovarn::ssh {

// `fmt::runtime` skips the compile-time format check, so the text may be chosen at run time;
// arguments that do not fit it throw `fmt::format_error` when called.
template <class... Args>
std::string format_msg(std::string_view text, Args&&... args) {
    return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

// The logger is fetched on the first call, which is thread-safe for a local static, and later
// calls return the same pointer.
inline const std::shared_ptr<spdlog::logger>& client_log() {
    static const auto log = common::logger(std::string(msg::client_target));
    return log;
}

inline const std::shared_ptr<spdlog::logger>& auth_log() {
    static const auto log = common::logger(std::string(msg::auth_target));
    return log;
}

using common::ascii_iequals;
using common::ascii_lower;
using common::invalid_utf8_offset;
using common::trim_unicode_space;

}  // namespace kestovarn::ssh
