// The install event log: one JSON line per step of an elevated daemon install, written by
// the install worker and read back into the install report by the installing command and
// the diagnostics. Also the small texts the worker's health wait reports with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::service {

inline constexpr std::string_view install_report_kind = "daemon_install";
inline constexpr std::string_view install_daemon_api = "v0.3";
inline constexpr std::string_view no_structured_event = "install worker did not write a structured event";
constexpr std::size_t status_detail_max = 160;  // characters of one detail text

// "{temp dir}/kestovarn-daemon-install-{id}.jsonl"; nothing is created.
std::filesystem::path install_log_file_name(std::uint32_t install_id);

// Creates a missing log the caller hands to a worker of other rights: O_EXCL|O_NOFOLLOW,
// mode 0644. An existing regular file is kept; anything else is refused.
void prepare_install_log(const std::filesystem::path& path);

// Appends one event (compact JSON and a line feed) and returns it. The file is opened
// O_APPEND|O_NOFOLLOW (a missing one O_EXCL, 0644) and refused when it is not a regular
// file or has several links. Throws "failed to create install log dir {}", "failed to
// open install log {}" or "failed to write install log {}" over the OS error.
nlohmann::json append_install_event(const std::filesystem::path& log_path, std::string_view install_id,
                                    std::string_view state, std::string_view phase, std::string_view message,
                                    std::optional<std::string_view> blocker);

// The report built from the log's events; never fails.
nlohmann::json build_install_report(const std::filesystem::path& log_path);

// "daemon health check timed out after install; last observation: {}" or "...; no status
// response observed".
std::string install_health_timeout_error(const std::optional<std::string>& observation);

// Appends "{name}={value}" for a boolean, number or non-empty text member (white space runs
// collapsed, cut to 160 characters and "..."); anything else appends nothing.
void append_status_detail(std::vector<std::string>& details, const nlohmann::json& object, std::string_view name);

}  // namespace kestovarn::service
