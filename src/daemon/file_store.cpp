#include "daemon/file_store.hpp"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/document.hpp"
#include "daemon/messages.hpp"

namespace kestovarn::daemon {

void quarantine_corrupt_store(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const std::string name = path.filename().native();
    const std::string base = common::is_valid_utf8(name) && !name.empty() ? name : std::string(msg::quarantine_fallback_name);
    const std::string dated = base + std::string(msg::corrupt_suffix) + std::to_string(common::unix_now_secs());
    // An earlier quarantine of the same second keeps its name: the next free "-{n}" is taken.
    for (unsigned n = 0; n <= quarantine_name_tries; ++n) {
        const auto target = path.parent_path() / (n == 0 ? dated : dated + "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST) break;
    }
    common::throw_errno(errno, fmt::format(msg::quarantine_failed, common::display_path(path)));
}

std::optional<std::string> read_store_text(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        common::throw_errno(errno, fmt::format(msg::read_failed, common::display_path(path)));
    }
    return config::read_whole_file(path, config::store_file_limit);
}

void quarantine_after_parse_failure(const std::filesystem::path& path, const std::exception& error) {
    common::logger(std::string(msg::file_store_log))
        ->warn(fmt::format(msg::quarantining, common::display_path(path), common::error_line(error)));
    quarantine_corrupt_store(path);
}

}  // namespace kestovarn::daemon
