// Every text the remote node runtime writes to a peer, a log or an error, in one place.
// "{}" marks where a value goes (fmt syntax).
#pragma once

#include <string_view>

namespace kestovarn::remote::msg {

// Egress connector.
inline constexpr std::string_view unsupported_scheme = "unsupported egress proxy scheme {}; use http:// or socks5h://";
inline constexpr std::string_view proxy_missing_host = "proxy endpoint is missing a host in {}";
inline constexpr std::string_view proxy_bad_bracket = "invalid bracketed IPv6 proxy endpoint {}";
inline constexpr std::string_view proxy_bad_ipv6_suffix = "invalid IPv6 proxy endpoint suffix in {}";
inline constexpr std::string_view proxy_bad_port = "invalid proxy port in {}";
inline constexpr std::string_view resolve_failed = "failed to resolve {}:{}";
inline constexpr std::string_view no_resolved_addresses = "no resolved addresses for {}:{}";
inline constexpr std::string_view connect_attempt = "{}: {}";
inline constexpr std::string_view connect_attempt_timeout = "{}: connect timed out after {}s";
inline constexpr std::string_view connect_failed = "failed to connect {}:{}; attempts: {}";
inline constexpr std::string_view http_connect_request = "CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n\r\n";
inline constexpr std::string_view http_connect_failed = "upstream HTTP proxy CONNECT failed: {}";
inline constexpr std::string_view http_timeout = "upstream HTTP proxy handshake timed out after {}s";
inline constexpr std::string_view socks_no_auth_rejected = "upstream SOCKS5 proxy rejected no-auth method";
inline constexpr std::string_view socks_host_too_long = "target host name is too long for SOCKS5";
inline constexpr std::string_view socks_connect_failed = "upstream SOCKS5 connect failed with reply {}";
inline constexpr std::string_view socks_bad_atyp = "upstream SOCKS5 returned unsupported address type {}";
inline constexpr std::string_view socks_timeout = "upstream SOCKS5 proxy handshake timed out after {}s";
inline constexpr std::string_view unexpected_eof = "early eof";
inline constexpr std::string_view write_zero = "failed to write whole buffer";

// Frame-mux serve loop, streams and associations.
inline constexpr std::string_view stream_backpressure_log = "remote TCP stream receiver backpressure timed out";
inline constexpr std::string_view stream_backpressure_close = "remote receiver backpressure timed out after {}s";
inline constexpr std::string_view udp_backpressure_log = "remote UDP association receiver backpressure timed out";
inline constexpr std::string_view udp_backpressure_close = "remote UDP receiver backpressure timed out after {}s";
inline constexpr std::string_view writer_stopped = "remote writer stopped";
inline constexpr std::string_view egress_connect_failed = "egress TCP connect failed";
inline constexpr std::string_view tcp_closed = "tcp closed";
inline constexpr std::string_view stream_move_failed = "moving a TCP stream to its worker failed";
inline constexpr std::string_view udp_bind_failed = "udp bind failed: {}";
inline constexpr std::string_view udp_send_failed = "remote UDP send failed";
inline constexpr std::string_view udp_no_addresses = "no addresses to send data to";
inline constexpr std::string_view node_transport_failed = "node framed transport failed for {}: {}";

// Framed TCP listener.
inline constexpr std::string_view token_required =
    "the framed TCP transport requires a shared token (--token)";
inline constexpr std::string_view listening = "remote framed TCP transport listening";
inline constexpr std::string_view empty_token_warning =
    "remote framed TCP transport listens on a non-loopback address with an empty token and accepts unauthenticated peers";
inline constexpr std::string_view auth_step = "remote TCP auth";  // "{} timed out after 10s"
inline constexpr std::string_view auth_failed = "remote TCP auth failed";
inline constexpr std::string_view handshake_failed = "remote TCP handshake failed";
inline constexpr std::string_view handshake_completed = "remote TCP handshake completed";
inline constexpr std::string_view transport_failed = "remote TCP transport failed";
inline constexpr std::string_view server_node = "remote-helper";

// Remote helper command.
inline constexpr std::string_view admin_stdin_failed = "failed to read remote admin intent from stdin";
inline constexpr std::string_view admin_invalid_json = "invalid remote admin intent JSON";
inline constexpr std::string_view admin_reason = "{} through kestovarn remote admin";
inline constexpr std::string_view admin_open_failed = "failed to open remote helper {}";
inline constexpr std::string_view admin_stat_failed = "failed to stat remote helper {}";
inline constexpr std::string_view admin_read_failed = "failed to read remote helper {}";
inline constexpr std::string_view admin_hash_failed = "failed to compute the SHA-256 of remote helper {}";
inline constexpr std::string_view admin_git_no_path = "git admin intent requires config_path or workspace_path";
inline constexpr std::string_view admin_not_worktree = "workspace path is not inside a Git worktree: {}";
inline constexpr std::string_view admin_git_file_read = "failed to read {}";
inline constexpr std::string_view admin_git_write = "failed to write {}";
inline constexpr std::string_view admin_bad_field = "invalid type for field `{}`: expected {}";
inline constexpr std::string_view admin_bad_address = "invalid socket address for field `{}`: {}";

}  // namespace kestovarn::remote::msg
