// Every text of the proxy sessions area, in one place. "{}" marks a value (fmt syntax).
#pragma once

#include <string_view>

namespace kestovarn::session::msg {

// Local and remote proxy URL checks.
inline constexpr std::string_view local_no_scheme = "local proxy URL must include a scheme";
inline constexpr std::string_view local_bad_scheme = "unsupported local proxy scheme {}; use http:// or socks5h://";
inline constexpr std::string_view local_no_host = "local proxy URL is missing a host";
inline constexpr std::string_view local_bad_port = "local proxy URL has an invalid port";
inline constexpr std::string_view remote_no_scheme = "remote proxy URL must include a scheme";
inline constexpr std::string_view remote_bad_ipv6 = "remote proxy URL has an invalid IPv6 host";
inline constexpr std::string_view remote_no_port = "remote proxy URL is missing a port";
inline constexpr std::string_view remote_host_not_ip = "remote proxy URL host must be an IP address";
inline constexpr std::string_view remote_bad_port = "remote proxy URL port is invalid";

// The local proxy check.
inline constexpr std::string_view local_proxy_auth_error =
    "local proxy requires authentication; kestovarn connects without credentials";
inline constexpr std::string_view local_proxy_next = "start the local proxy at {} or pass another --local-proxy";
inline constexpr std::string_view local_proxy_check_failed = "local proxy check failed";
inline constexpr std::string_view local_proxy_timeout = "local proxy at {}:{} did not answer within {}s";
inline constexpr std::string_view local_proxy_http_closed = "local proxy at {}:{} closed the connection without an HTTP status line";
inline constexpr std::string_view local_proxy_not_http = "local proxy at {}:{} did not answer as an HTTP proxy: {}";
inline constexpr std::string_view local_proxy_socks_closed = "local proxy at {}:{} closed the connection during the SOCKS5 greeting";
inline constexpr std::string_view local_proxy_not_socks = "local proxy at {}:{} did not answer as a SOCKS5 proxy: {:02x} {:02x}";
inline constexpr std::string_view local_proxy_check_request = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n";

// Remote settings.
inline constexpr std::string_view plan_hash_failed = "failed to compute the SHA-256 of the remote setup plan";
inline constexpr std::string_view missing_values = "remote settings payload is missing values";
inline constexpr std::string_view step_failed = "{} failed";
inline constexpr std::string_view step_non_utf8 = "{} returned non-UTF-8 content";
inline constexpr std::string_view artifact_read_failed = "failed to read remote lifecycle artifact: {}";
inline constexpr std::string_view artifact_read_status = "remote lifecycle artifact read failed with status {}: {}";
inline constexpr std::string_view target_for_setup = "failed to build SSH target for remote setup";
inline constexpr std::string_view target_for_cleanup = "failed to build SSH target for remote cleanup";
inline constexpr std::string_view encode_intent_failed = "failed to encode remote admin intent";
inline constexpr std::string_view script_start_failed = "{} failed to start";
inline constexpr std::string_view script_failed = "{} failed with status {} as {}: {}";
inline constexpr std::string_view helper_unavailable = "{} helper unavailable; falling back to script";
inline constexpr std::string_view helper_failed = "{} helper failed; falling back to script";
inline constexpr std::string_view helper_invalid_json = "{} helper returned invalid JSON; falling back to script";
inline constexpr std::string_view helper_reported_failure = "{} helper reported failure; falling back to script";
inline constexpr std::string_view fallback_completed = "remote setup fallback script completed";
inline constexpr std::string_view fallback_reason = "{} via fallback shell script";

inline constexpr std::string_view label_read_settings = "read remote VS Code machine settings";
inline constexpr std::string_view label_write_settings = "write remote VS Code machine settings";
inline constexpr std::string_view label_read_env = "read server-env-setup";
inline constexpr std::string_view label_write_env = "patch remote server-env-setup";
inline constexpr std::string_view label_write_status = "write brackwell status file";
inline constexpr std::string_view label_git_apply = "apply remote Git proxy config";
inline constexpr std::string_view label_git_cleanup = "cleanup remote Git proxy config";
inline constexpr std::string_view label_cleanup = "cleanup remote proxy settings";
inline constexpr std::string_view label_git_read = "read remote Git proxy config";
inline constexpr std::string_view label_read_own_values = "read the record of the user's own proxy values";
inline constexpr std::string_view label_write_own_values = "record the user's own proxy values";
inline constexpr std::string_view settings_not_jsonc = "{} is not a JSON object with comments, left unchanged: {}";
inline constexpr std::string_view own_values_unreadable = "{} is not a JSON object, left unchanged";

// Handoff probe.
inline constexpr std::string_view probe_target_failed = "failed to build SSH handoff target for {}: {}";
inline constexpr std::string_view probe_connect_timeout = "timed out connecting SSH target for handoff probe after {}";
inline constexpr std::string_view probe_connect_failed = "failed to connect SSH target for handoff probe: {}";
inline constexpr std::string_view probe_open_timeout = "remote port {}:{} did not accept direct-tcpip within {}";
inline constexpr std::string_view probe_exchange_timeout =
    "remote port {}:{} did not return kestovarn proxy fingerprint within {}";
inline constexpr std::string_view probe_write_failed = "failed to write handoff fingerprint request: {}";
inline constexpr std::string_view probe_finish_failed = "failed to finish handoff fingerprint request: {}";
inline constexpr std::string_view probe_no_headers = "handoff fingerprint response did not include HTTP headers";
inline constexpr std::string_view probe_not_ours =
    "remote port accepted TCP but did not speak kestovarn HTTP/SOCKS handoff protocol";
inline constexpr std::string_view probe_terminal = "handoff probe found terminal {} after {} attempts probing {}:{}: {}";
inline constexpr std::string_view probe_timed_out = "handoff timed out after {} attempts probing {}:{}: {}";

}  // namespace kestovarn::session::msg
