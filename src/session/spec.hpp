// What the proxy session steps derive from a `ProxySessionSpec` besides its identifiers:
// the candidate remote ports, the URL checks, the failure classes of route attempts, the
// spec's JSON and the equality that decides whether a running session serves a request,
// and the remote-setup state constructors. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/socket_addr.hpp"
#include "daemon/session_spec.hpp"

namespace kestovarn::session {

using daemon::ProxySessionSpec;
using daemon::RemoteSetupStatus;

// "proxy:" and the slug of `text`.
std::string proxy_settings_owner_id(std::string_view text);

// `preferred`, then up to max(range_size, 1) - 1 further ports when auto_pick is on,
// never past 65535.
std::vector<std::uint16_t> remote_port_candidates(const daemon::RemotePortPolicy& policy);
ProxySessionSpec with_preferred_remote_port(ProxySessionSpec spec, std::uint16_t port);
// "remote_port_conflict"; a "route_start_failed" caused by the route registry's listener
// conflict (another route of this daemon listens on the port of the host); a
// "route_failed" whose route could not bind its listener. `cause` is the class the
// failure's error carried.
bool is_port_conflict_error(std::string_view code, std::optional<common::FailureClass> cause);

// Form only: scheme http, socks5 or socks5h, a host, a 16-bit port when one is written.
// Throws one of the "local proxy URL ..." messages.
void validate_local_proxy_url(std::string_view url);
// An IP host (bracketed or not) and a port. Throws one of the "remote proxy URL ..." messages.
config::SocketAddr validate_remote_proxy_url(std::string_view url);
// The port written in a proxy URL, else `fallback`.
std::uint16_t proxy_url_port(std::string_view url, std::uint16_t fallback);
// The URL without userinfo: remote URLs never carry the local proxy's credentials.
std::string without_userinfo(std::string_view url);

// The spec as JSON (keys sorted). Throws "path contains invalid UTF-8 characters".
nlohmann::json proxy_session_spec_value(const ProxySessionSpec& spec);
// Whether an active session made from `stored` serves `requested`: ports by the requested
// policy's candidates, SSH identities ignored, everything else equal.
bool proxy_session_spec_equal(const ProxySessionSpec& stored, const ProxySessionSpec& requested);

RemoteSetupStatus remote_setup_running_status(std::optional<std::string> desired_hash, std::string remote_url);
RemoteSetupStatus remote_setup_applied_status(std::optional<std::string> desired_hash, std::string applied_hash,
                                              std::string remote_url, bool verified);
RemoteSetupStatus remote_setup_failed_status(std::string last_error, std::optional<std::string> desired_hash,
                                             std::string remote_url);

}  // namespace kestovarn::session
