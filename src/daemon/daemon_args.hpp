// The options of `node daemon` and `daemon serve`, as the command line gives them to the
// daemon. Kept apart from the daemon's state so that the command line holds them without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/option_groups.hpp"
#include "config/socket_addr.hpp"

namespace kestovarn::daemon {

inline constexpr std::uint64_t default_report_interval_secs = 30;  // s

// The QUIC tuning as given; `[daemon]` and the built-in values fill the rest.
struct NodeDaemonArgs : config::QuicTuningChoice {
    std::string control;
    std::optional<config::SocketAddr> transport;
    std::optional<std::string> token;
    std::optional<config::SocketAddr> tls_transport;
    std::optional<config::SocketAddr> quic_transport;
    std::optional<std::filesystem::path> tls_cert, tls_key, tls_client_ca;
    std::optional<std::string> name;
    std::vector<std::string> report_to;
    std::uint64_t report_interval_secs = default_report_interval_secs;
    std::optional<std::filesystem::path> routes_path;
    bool no_route_autostart = false;
};

}  // namespace kestovarn::daemon
