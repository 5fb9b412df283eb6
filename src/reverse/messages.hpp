// The reverse area's own texts.
#pragma once

#include <string_view>

namespace kestovarn::reverse::msg {

inline constexpr std::string_view mode_warning =
    "reverse mode exposes the default SOCKS5H listener on the SSH host and uses this machine as egress; for "
    "production prefer persistent services on both ends";
inline constexpr std::string_view connect_timeout = "reverse bridge connection timed out after {}s";
inline constexpr std::string_view connect_failed_log = "failed to connect reverse bridge";
inline constexpr std::string_view connected_log = "reverse SOCKS bridge connected; local machine is now egress";
inline constexpr std::string_view stopped_log = "reverse bridge transport stopped";
inline constexpr std::string_view retry_log = "retrying reverse bridge connection after backoff";
inline constexpr std::string_view ended_unannounced = "remote reverse SOCKS5H listener at {} ended before it was ready";
inline constexpr std::string_view bind_refused_log = "remote reverse SOCKS5H listener could not bind";
inline constexpr std::string_view bridge_command = "{} remote --stdio --reverse-socks {}";
inline constexpr std::string_view bridge_args = "remote --stdio --reverse-socks {}";

inline constexpr std::string_view pool_policy = "large";
inline constexpr std::string_view fixed_source = "fixed";
inline constexpr std::string_view pool_reason =
    "reverse helper uses one SSH exec bridge; transport pooling applies to daemon forward routes";
inline constexpr std::string_view selection_reason =
    "reverse helper is established over SSH exec and does not use peer transport auto selection";

// Far side.
inline constexpr std::string_view bind_failed = "failed to bind remote reverse SOCKS listener";
inline constexpr std::string_view listener_ready_log = "remote reverse SOCKS5H listener ready";
inline constexpr std::string_view listener_ready_frame = "remote reverse SOCKS5H listener ready at {}";
inline constexpr std::string_view client_failed_log = "remote reverse SOCKS client failed";
inline constexpr std::string_view bridge_label = "ssh-exec-kvn";
inline constexpr std::string_view bridge_connected = "bridge connected";

}  // namespace kestovarn::reverse::msg
