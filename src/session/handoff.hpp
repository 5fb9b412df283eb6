// The handoff probe: proof, over a direct-tcpip channel of the session's SSH target, that
// the remote port of a session is served by this program's own proxy listener (its fixed
// 400 answer to an origin-form GET), retried while the port is not ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config/document.hpp"
#include "daemon/session_store.hpp"
#include "deploy/install_args.hpp"
#include "session/spec.hpp"

namespace kestovarn::session {

using namespace std::chrono_literals;

inline constexpr auto handoff_probe_timeout = 90s;       // both callers' overall limit
inline constexpr auto handoff_connect_limit = 15s;       // the SSH connection, at most
inline constexpr auto handoff_attempt_limit = 2s;        // channel open, and then the exchange
inline constexpr auto handoff_first_retry = 250ms;
inline constexpr auto handoff_max_retry = 1s;
inline constexpr std::size_t handoff_read_chunk = 128;   // bytes per read
inline constexpr std::size_t handoff_read_limit = 1024;  // bytes, then judged

inline constexpr std::string_view handoff_source = "ssh_direct_tcpip";
inline constexpr std::string_view handoff_request =
    "GET /kestovarn-handoff-probe HTTP/1.1\r\nhost: kestovarn-handoff.invalid\r\nconnection: close\r\n\r\n";

using HandoffProbeRecord = daemon::SessionHandoffProbe;

HandoffProbeRecord handoff_skipped();
HandoffProbeRecord handoff_checking();

struct HandoffProbeFailure {
    HandoffProbeRecord record;
    std::string code;
    std::string message;
};
HandoffProbeFailure handoff_failed(std::string code, std::string message, std::uint32_t attempts,
                                   std::optional<std::chrono::milliseconds> latency);

// Whether the reader may stop: the header end plus 16 body bytes, or more than 1 KiB.
bool handoff_reply_complete(std::string_view received);
// Empty when the reply is this program's fixed rejection; else the failure message.
std::string judge_handoff_reply(std::string_view received);
// The failure code of an attempt's message.
std::string classify_handoff_error(std::string_view message);

using HandoffResult = std::variant<HandoffProbeRecord, HandoffProbeFailure>;
// `target` is the session's SSH target (remote_setup_ssh_target); `host` and `port` are
// where the session's proxy listens on the remote host.
boost::asio::awaitable<HandoffResult> probe_remote_handoff(deploy::InstallRemoteArgs target, std::string host,
                                                           std::uint16_t port, std::chrono::milliseconds timeout);
// The session's own probe: its SSH target and remote bind address and port.
boost::asio::awaitable<HandoffResult> probe_session_handoff(const config::ConfigFile& config,
                                                            const ProxySessionSpec& spec,
                                                            std::chrono::milliseconds timeout);

}  // namespace kestovarn::session
