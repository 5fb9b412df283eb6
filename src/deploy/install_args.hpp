// The options of one remote installation. `install-remote` defines them; the host command
// and the peer operations fill the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/resolve.hpp"

namespace kestovarn::deploy {

// How the remote node is kept running.
enum class PersistMode : std::uint8_t { none, auto_, systemd, nohup, launchd, schtasks };

struct InstallRemoteArgs : config::RemoteTargetArgs, config::RemoteListenerArgs {
    std::optional<std::string> ssh_command;
    std::optional<std::string> local_node_id, local_node_name, local_control_endpoint;
    std::optional<config::SocketAddr> local_transport;
    std::optional<std::string> remote_node_id, remote_node_name;
    // The listeners this side recorded for the node (its profile, else its peer record): a
    // reinstall keeps them where the installed service does not name them.
    std::optional<config::SocketAddr> recorded_tls_transport, recorded_quic_transport;
    PersistMode persist = PersistMode::none;
};

}  // namespace kestovarn::deploy
