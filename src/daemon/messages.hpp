// Every message text of the daemon state stores, in one place. Templates hold "{}" where
// fmt fills in values.
#pragma once

#include <string_view>

namespace kestovarn::daemon::msg {

// Log targets.
inline constexpr std::string_view jobs_log = "kestovarn::node_daemon::jobs";
inline constexpr std::string_view file_store_log = "kestovarn::node_daemon::state::file_store";

// Loading the store files at daemon start.
inline constexpr std::string_view read_failed = "failed to read {}";
inline constexpr std::string_view quarantining = "quarantining corrupt daemon state store path={} error={}";
inline constexpr std::string_view quarantine_failed = "failed to quarantine corrupt store {}";
inline constexpr std::string_view job_read_failed = "failed to read daemon job store path={} error={}";
inline constexpr std::string_view job_parse_failed = "failed to parse daemon job store path={} error={}";
// The job store never stops the start: a refused quarantine only lengthens its warning.
inline constexpr std::string_view job_parse_failed_kept =
    "failed to parse daemon job store path={} error={} quarantine_error={}";

// Saving.
inline constexpr std::string_view encode_state_failed = "failed to encode daemon state store";
inline constexpr std::string_view encode_jobs_failed = "failed to encode daemon job store";
inline constexpr std::string_view save_jobs_failed = "failed to save daemon job store {}";
inline constexpr std::string_view encode_job_record_failed = "failed to encode job record";

// File names in the data directory.
inline constexpr std::string_view jobs_file = "jobs.json";
inline constexpr std::string_view daemon_state_file = "daemon_state.json";
inline constexpr std::string_view sessions_file = "sessions.json";
inline constexpr std::string_view peers_file = "peers.json";
// Stands in for a store file name that is not UTF-8 when the quarantine name is built.
inline constexpr std::string_view quarantine_fallback_name = "state.json";
inline constexpr std::string_view corrupt_suffix = ".corrupt-";

}  // namespace kestovarn::daemon::msg
