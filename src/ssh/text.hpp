// Small text helpers shared by the SSH client's translation units.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/log.hpp"
#include "ssh/messages.hpp"

namespace kestovarn::ssh {

template <class... Args>
std::string format_msg(std::string_view text, Args&&... args) {
    return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
}

inline const std::shared_ptr<spdlog::logger>& client_log() {
    static const auto log = common::logger(std::string(msg::client_target));
    return log;
}

inline const std::shared_ptr<spdlog::logger>& auth_log() {
    static const auto log = common::logger(std::string(msg::auth_target));
    return log;
}

// Offset of the first invalid UTF-8 byte, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);
// Trims every Unicode white-space character (UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kestovarn::ssh
