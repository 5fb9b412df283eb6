// Process-wide logging: one spdlog logger per target ("kestovarn::<area>"), all
// writing to standard error through one sink, levels decided by a filter text such as
// "info,kestovarn::controller=debug" where the longest matching target prefix wins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace kestovarn::common {

class LogFilter {
public:
    // Throws common::Error on an unknown level word or an empty target.
    static LogFilter parse(std::string_view text);

    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        spdlog::level::level_enum level;
    };
    std::vector<Directive> directives_;
};

// Installs the filter and the line layout for every logger, existing and future.
void install_logging(const LogFilter& filter, bool color);

// The logger for `target` (created on first use, level from the installed filter).
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace kestovarn::common
