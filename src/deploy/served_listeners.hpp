// What a reinstall keeps of the node it replaces: the TLS and QUIC listeners it served,
// with their addresses, certificate, key and client CA. The installed service's command
// line holds them all; the addresses this side recorded for the node stand in for the
// ones it does not name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "deploy/install_args.hpp"
#include "ssh/session.hpp"

namespace kestovarn::deploy {

inline constexpr std::size_t service_definition_max = 65536;  // bytes read of each definition

struct ServedListeners {
    std::optional<config::SocketAddr> tls_transport, quic_transport;
    std::optional<std::string> tls_cert, tls_key, tls_client_ca;
    bool operator==(const ServedListeners&) const = default;
};

// The listener options of the `node daemon` command line in the service definitions of
// `text`: a systemd unit's ExecStart=, the nohup supervisor's start line or a LaunchAgent's
// ProgramArguments, each read with its own quoting. Of several, the one started with
// `--transport` `transport` counts, else the first; none: nothing.
ServedListeners parse_served_listeners(std::string_view text, const config::SocketAddr& transport);

// The service definitions a POSIX host holds for the node on `transport`, read there
// (each at most service_definition_max bytes).
boost::asio::awaitable<ServedListeners> read_served_listeners(const ssh::SshSession& session,
                                                              config::SocketAddr transport);

// Fills the listener settings `args` leaves unset from `served`, then the addresses from
// what this side recorded (`args.recorded_*`). Throws, naming the install-remote options
// that give them, when a TLS or QUIC listener is kept without a certificate and key.
void keep_served_listeners(InstallRemoteArgs& args, const ServedListeners& served);

}  // namespace kestovarn::deploy
