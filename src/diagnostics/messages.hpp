// Every message text of the daemon client and its diagnostics, in one place. Templates
// hold "{}" where fmt fills in values.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestovarn::diagnostics::msg {

// What every daemon client report states.
inline constexpr std::string_view daemon_api = "v0.3";
inline constexpr std::string_view install_command = "kestovarn daemon install --scope system --elevate";
inline constexpr std::uint64_t retry_after_ms = 1000;  // ms

// Refused access and refused tokens.
inline constexpr std::string_view pipe_denied_message = "kestovarn daemon pipe denied this user";
inline constexpr std::string_view pipe_denied_job_message =
    "daemon pipe denied this user; reinstall or restart daemon to repair pipe ACL";
inline constexpr std::string_view access_is_denied = "Access is denied";
inline constexpr std::string_view unauthorized_code = "unauthorized";
inline constexpr std::string_view token_required_phrase = "node control token is required";
inline constexpr std::string_view token_invalid_phrase = "invalid node control token";
inline constexpr std::string_view stale_configuration = "kestovarn daemon configuration is stale and needs repair";

// An exchange that ended before the daemon wrote a byte.
inline constexpr std::string_view closed_without_answer = "daemon closed the connection without answering";

// Messages the command runner builds.
inline constexpr std::string_view resolve_source_failed = "failed to resolve update source {}";

// Doctor.
inline constexpr std::string_view doctor_kind = "daemon_doctor";
inline constexpr std::string_view status_parse_failed = "failed to parse daemon status response";
inline constexpr std::string_view encode_status_failed = "failed to encode status request";
inline constexpr std::string_view encode_events_failed = "failed to encode job events request";
inline constexpr std::string_view encode_update_failed = "failed to encode daemon update request";
inline constexpr std::string_view encode_session_failed = "failed to encode proxy session request";
inline constexpr std::string_view encode_down_failed = "failed to encode proxy session down request";
inline constexpr std::string_view encode_settings_failed = "failed to encode remote settings request";
inline constexpr std::string_view down_needs_id = "down requires --route-id, --workspace, or --target";

// Blocked job records of the unavailable reports.
inline constexpr std::string_view update_job_id = "self-update:pending";
inline constexpr std::string_view update_job_kind = "self_update";
inline constexpr std::string_view update_job_message = "daemon self-update requires the running daemon";
inline constexpr std::string_view session_job_kind = "ensure_proxy_session";
inline constexpr std::string_view session_job_message =
    "install or start the kestovarn daemon, then retry this proxy session";
inline constexpr std::string_view settings_job_id = "vscode-settings:blocked";
inline constexpr std::string_view settings_job_kind = "apply_remote_settings";
inline constexpr std::string_view settings_job_message = "remote settings application requires the running daemon";

}  // namespace kestovarn::diagnostics::msg
