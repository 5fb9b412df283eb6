// The remote defaults probe and node identity: the transport and control addresses the
// remote node will listen on and the node id and name the host already uses, asked of the
// remote program (when a path is given) or found by a self-contained shell script.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/socket_addr.hpp"
#include "config/words.hpp"
#include "ssh/session.hpp"

namespace kestovarn::deploy {

inline constexpr std::uint16_t port_scan_span = 199;  // ports tried above the preferred one

struct RemoteDefaults {
    config::SocketAddr transport;
    config::SocketAddr control;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    // The transport address in the remote config.toml of the node this install replaces.
    std::optional<config::SocketAddr> replaced_transport;
};

struct RemoteIdentity {
    std::string node_id;
    std::string node_name;
    std::string token;
};

// The POSIX script (line feed after every line) and the PowerShell command line. The
// POSIX script counts the ports of the node being replaced as free while nothing or that
// user's own node listens there, and reports its transport address as "replaced_transport=".
std::string posix_defaults_script(std::uint16_t transport_port, std::uint16_t control_port);
std::string powershell_defaults_command(std::uint16_t transport_port, std::uint16_t control_port);

// Reads the script's key=value lines; throws the invalid-address and overlap errors.
RemoteDefaults parse_shell_defaults(std::string_view output, config::SocketAddr preferred_transport,
                                    config::SocketAddr preferred_control);

// The `data` of a defaults admin reply (stdout of "{} remote admin").
RemoteDefaults parse_admin_defaults_reply(const std::string& stdout_text);

boost::asio::awaitable<RemoteDefaults> admin_remote_defaults(const ssh::SshSession& session, std::string remote_path,
                                                             config::RemotePlatform remote_os,
                                                             config::SocketAddr preferred_transport,
                                                             config::SocketAddr preferred_control);
boost::asio::awaitable<RemoteDefaults> shell_remote_defaults(const ssh::SshSession& session,
                                                             config::RemotePlatform remote_os,
                                                             config::SocketAddr preferred_transport,
                                                             config::SocketAddr preferred_control);
boost::asio::awaitable<RemoteDefaults> probe_remote_defaults(const ssh::SshSession& session,
                                                             config::RemotePlatform remote_os,
                                                             std::optional<std::string> remote_path,
                                                             config::SocketAddr preferred_transport,
                                                             config::SocketAddr preferred_control);

// The given values, else the probe's, else a fresh "kvn-" id and the target text.
RemoteIdentity resolve_remote_identity(const std::optional<std::string>& node_id,
                                       const std::optional<std::string>& node_name, std::string token,
                                       const RemoteDefaults& probed, const std::string& target);

}  // namespace kestovarn::deploy
