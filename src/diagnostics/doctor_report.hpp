// The doctor report, the document a user attaches to a support request: build and
// platform, the local dependency probes, the daemon's status (redacted) and the tails of
// the newest install logs; and the peer report of one target: its configuration record,
// the daemon's record of it and the routes that mention it, all redacted. Neither ever
// fails: a problem leaves its place empty.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::diagnostics {

inline constexpr std::string_view doctor_schema = "kestovarn_doctor_report.v1";
inline constexpr std::string_view install_log_prefix = "kestovarn-daemon-install-";
inline constexpr std::string_view install_log_suffix = ".jsonl";
constexpr std::size_t recent_install_log_count = 3;
constexpr std::size_t install_log_tail_lines = 8;
// Any local user can plant a log in the shared temporary directory: only its end is read.
constexpr std::size_t install_log_tail_window = 64 * 1024;

// Blocks: probes the machine and reads the temporary directory.
nlohmann::json build_doctor_report(const config::ConfigFile& config, const std::optional<nlohmann::json>& status);

nlohmann::json doctor_report_sections(const config::ConfigFile& config, const std::optional<nlohmann::json>& status,
                                      const std::string& target);

// The newest install logs of `dir` ({path, tail} each); an unlistable directory gives [].
nlohmann::json recent_install_logs(const std::filesystem::path& dir);

// The last eight lines of a log's last 64 KiB, joined by line feeds; a window that does not
// start at the beginning loses its first, partial line. Opened without following a link,
// regular files only: anything else, unreadable or not UTF-8 gives the empty text.
std::string install_log_tail(const std::filesystem::path& path);

}  // namespace kestovarn::diagnostics
