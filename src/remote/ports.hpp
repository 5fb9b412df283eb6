// Free TCP port search on this host: the remote `defaults` intent picks the listeners of a
// node about to be installed with it, and local service installation does the same; and
// whether a listener is this user's own node, whose ports a reinstall keeps.
#pragma once

#include <cstdint>

#include "config/socket_addr.hpp"

namespace kestovarn::remote {

// Candidates tried after (or instead of) the preferred port.
inline constexpr int free_port_candidates = 200;
// Base of the search when the preferred port is 0.
inline constexpr std::uint16_t free_port_default_base = 19080;

// True when a listening socket (SO_REUSEADDR, backlog 128) can be bound to `addr` now.
bool tcp_port_is_free(const config::SocketAddr& addr);

// True when a TCP socket of this user's uid listens on `port` in this network namespace and
// one of this user's `node daemon` processes holds it (read from /proc; false where there
// is none).
bool tcp_port_held_by_own_node(std::uint16_t port);

// `addr` itself when its port is non-zero and free; else the first free port of up to 200
// from that port (19080 for port 0), never past 65535, with `addr`'s IP; else `addr`.
config::SocketAddr pick_free_port(const config::SocketAddr& addr);

}  // namespace kestovarn::remote
