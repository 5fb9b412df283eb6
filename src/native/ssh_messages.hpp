// Every text the ssh-native plane shows: errors, log messages, status words, control replies.
#pragma once

#include <string_view>

namespace kestovarn::native::msg {

inline constexpr std::string_view selected_protocol = "ssh-native";
inline constexpr std::string_view ssh_mode = "native-direct-tcpip";
inline constexpr std::string_view scheduler_policy =
    "warm-primary until active-channel pressure reaches growth threshold; otherwise choose the lowest scored "
    "healthy session";
inline constexpr std::string_view pool_reason_multi_flow =
    "implicit ssh-native two-session default for multi-flow SOCKS/HTTP proxy routes";
inline constexpr std::string_view pool_reason_tcp_target =
    "implicit ssh-native single-session default for fixed --tcp-target routes";
inline constexpr std::string_view pool_source_implicit = "implicit";

inline constexpr std::string_view pool_empty = "ssh-native session pool is empty";
inline constexpr std::string_view channel_timeout = "ssh-native direct-tcpip to {}:{} timed out after {}s";
inline constexpr std::string_view session_timeout = "ssh-native session connect to {} timed out after {}s";
inline constexpr std::string_view dropped_close = "dropped before relay recorded close";
inline constexpr std::string_view relay_completed = "tcp relay completed";
inline constexpr std::string_view initial_write_failed = "initial client bytes write failed: {}";
inline constexpr std::string_view copy_failed = "tcp relay copy failed: {}";
inline constexpr std::string_view only_connect = "ssh-native currently supports only TCP CONNECT";

inline constexpr std::string_view connect_failed_log = "ssh-native CONNECT failed";
inline constexpr std::string_view session_dead_log = "ssh-native session ended; removed from the pool";
inline constexpr std::string_view bind_proxy_failed = "failed to bind ssh-native proxy listener";
inline constexpr std::string_view proxy_listening = "ssh-native proxy listening";
inline constexpr std::string_view proxy_stopping = "shutdown requested; stopping ssh-native proxy listener";
inline constexpr std::string_view client_failed = "ssh-native proxy client failed";

inline constexpr std::string_view bind_control_failed = "failed to bind ssh-native control listener";
inline constexpr std::string_view control_not_loopback =
    "ssh-native control listener {} must be a loopback address (the endpoint has no authentication)";
inline constexpr std::string_view control_ready = "ssh-native control listener ready";
inline constexpr std::string_view control_stopped = "ssh-native control server stopped";
inline constexpr std::string_view control_failed = "ssh-native control request failed";
inline constexpr std::string_view control_too_long = "control request line too long";
inline constexpr std::string_view control_timeout = "control request timed out";
inline constexpr std::string_view control_not_utf8 = "control request is not valid UTF-8";
inline constexpr std::string_view shutdown_answer = R"({"ok":true,"message":"shutdown requested"})";
inline constexpr std::string_view unknown_command = "unknown command {}; expected status or shutdown";

}  // namespace kestovarn::native::msg
