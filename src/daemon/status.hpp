// The node status document: the daemon's complete account of itself at one moment
// (identity, endpoints and listeners, QUIC settings, authentication facts, profiles and
// running instances, jobs, sessions, routes, stores, peers, dependencies, reports).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/quic_options.hpp"
#include "daemon/state.hpp"

namespace kestovarn::daemon {

inline constexpr std::string_view daemon_api_version = "v0.3";

// Never fails. Removes finished profile instances from the table.
boost::asio::awaitable<nlohmann::json> build_node_status(StatePtr state);

// The QUIC platform profile of this build with `options` (the defaults for all five when
// one is zero, each capped otherwise).
common::QuicPlatformProfile quic_platform_profile(const common::QuicTransportOptions& options);

// created_at_unix, rotated_at_unix, expires_at_unix, generation, scope.
nlohmann::json token_metadata_value(const config::TokenMetadata& metadata);

// The effective user's login name, "unknown-user" without one.
std::string os_user_name();
// "{node id or uninitialized-node}@{os user}:{control}".
std::string service_instance_id(const std::optional<std::string>& node_id, const std::string& os_user,
                                const std::string& control);
// Null, or the lower-case hex SHA-256 of the file (null when unreadable).
nlohmann::json file_fingerprint(const std::optional<Path>& path);

}  // namespace kestovarn::daemon
