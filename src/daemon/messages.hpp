// Every message text of the daemon state stores and listeners, in one place. Templates hold "{}" where
// fmt fills in values.
#pragma once

#include <string_view>

namespace kestovarn::daemon::msg {

// Log targets.
inline constexpr std::string_view jobs_log = "kestovarn::node_daemon::jobs";
inline constexpr std::string_view file_store_log = "kestovarn::node_daemon::state::file_store";

// Peer listeners that could authenticate nobody, refused on a reachable address.
inline constexpr std::string_view tcp_transport_needs_token = "the framed TCP transport requires a shared token (--token)";
inline constexpr std::string_view tls_transport_needs_proof =
    "the TLS transport requires a shared token (--token) or client certificates (--tls-client-ca)";
inline constexpr std::string_view quic_transport_needs_token = "the QUIC transport requires a shared token (--token)";

// Loading the store files at daemon start.
inline constexpr std::string_view read_failed = "failed to read {}";
inline constexpr std::string_view quarantining = "quarantining corrupt daemon state store path={} error={}";
inline constexpr std::string_view quarantine_failed = "failed to quarantine corrupt store {}";
inline constexpr std::string_view job_read_failed = "failed to read daemon job store path={} error={}";
inline constexpr std::string_view job_parse_failed = "failed to parse daemon job store path={} error={}";
// The job store never stops the start: a refused quarantine only lengthens its warning.
inline constexpr std::string_view job_parse_failed_kept =
    "failed to parse daemon job store path={} error={} quarantine_error={}";
inline constexpr std::string_view job_read_failed_kept =
    "failed to read daemon job store path={} error={} quarantine_error={}";

// Saving.
inline constexpr std::string_view encode_state_failed = "failed to encode daemon state store";
inline constexpr std::string_view encode_jobs_failed = "failed to encode daemon job store";
inline constexpr std::string_view save_jobs_failed = "failed to save daemon job store {}";
inline constexpr std::string_view encode_job_record_failed = "failed to encode job record";

// Self-update.
inline constexpr std::string_view update_job_id = "self-update:pending";
inline constexpr std::string_view update_job_kind = "self_update";
inline constexpr std::string_view restarted_after_update = "daemon restarted after staged update";
inline constexpr std::string_view restarted_without_staged = "daemon restarted without the staged binary";
inline constexpr std::string_view update_completed_event = "daemon self-update completed after restart";
inline constexpr std::string_view update_not_replaced_event = "daemon self-update did not replace the running binary";
inline constexpr std::string_view update_switch_failed = "update_switch_failed";
inline constexpr std::string_view update_requested_event = "daemon self-update requested";
inline constexpr std::string_view update_missing_source_event = "daemon self-update missing source";
inline constexpr std::string_view update_stage_failed_event = "daemon self-update staging failed";
inline constexpr std::string_view update_staged_event = "daemon self-update binary staged";
inline constexpr std::string_view update_prepare_failed_event = "daemon self-update switch preparation failed";
inline constexpr std::string_view update_prepared_event = "daemon self-update switch script prepared";
inline constexpr std::string_view update_launch_failed_event = "daemon self-update switch launch failed";
inline constexpr std::string_view update_launched_event = "daemon self-update switch launched; waiting for restart";
inline constexpr std::string_view missing_update_source = "daemon update requires --source in v0.3 staged mode";
inline constexpr std::string_view update_source_read_failed = "failed to read update source {}";
inline constexpr std::string_view update_source_not_file = "update source {} is not a file";
inline constexpr std::string_view update_source_open_failed = "failed to open update source {}";
inline constexpr std::string_view update_source_not_executable = "update source {} is not executable";
inline constexpr std::string_view update_source_too_large = "update source {} is larger than {} bytes";
// The run's innermost cause follows the path: the recorded error is this line alone.
inline constexpr std::string_view candidate_run_failed = "failed to run staged update candidate {}: {}";
inline constexpr std::string_view candidate_status_failed = "staged update candidate --version failed with status {}: {}";
inline constexpr std::string_view candidate_empty_version = "staged update candidate returned empty --version output";
inline constexpr std::string_view staging_dir_failed = "failed to create update staging dir {}";
inline constexpr std::string_view stage_copy_failed = "failed to stage update binary {} to {}";
inline constexpr std::string_view stage_hash_failed = "failed to compute the SHA-256 of update source {}";
inline constexpr std::string_view running_binary_unknown = "failed to locate running daemon binary";
inline constexpr std::string_view staged_is_running = "staged update path is the currently running binary";
inline constexpr std::string_view staged_no_parent = "staged update path has no parent directory";
inline constexpr std::string_view script_write_failed = "failed to write daemon self-update script {}";
inline constexpr std::string_view script_launch_failed = "failed to launch daemon self-update script {}";
inline constexpr std::string_view spawn_failed = "failed to spawn {}";
inline constexpr std::string_view updates_dir = "updates";
inline constexpr std::string_view staged_prefix = "kestovarn-staged-";
// The copy being staged: this prefix, the pid of the staging process, "-" and a number.
inline constexpr std::string_view incoming_prefix = ".kestovarn-incoming-";
inline constexpr std::string_view backup_prefix = "kestovarn-backup-";
inline constexpr std::string_view script_prefix = "kestovarn-self-update-";
inline constexpr std::string_view service_name = "kestovarn";

// File names in the data directory.
inline constexpr std::string_view jobs_file = "jobs.json";
inline constexpr std::string_view daemon_state_file = "daemon_state.json";
inline constexpr std::string_view sessions_file = "sessions.json";
inline constexpr std::string_view peers_file = "peers.json";
// Stands in for a store file name that is not UTF-8 when the quarantine name is built.
inline constexpr std::string_view quarantine_fallback_name = "state.json";
inline constexpr std::string_view corrupt_suffix = ".corrupt-";

}  // namespace kestovarn::daemon::msg
