// The free-port search: whether a TCP address can be bound and listened on now, and the
// first such address near a wanted one.
#pragma once

#include <cstdint>

#include "config/socket_addr.hpp"

namespace kestovarn::config {

constexpr std::uint16_t free_port_search_base = 19080;  // where the search starts for port 0
constexpr int free_port_search_span = 200;               // ports tried

// Binds (SO_REUSEADDR) and listens on `address`, then closes at once.
bool tcp_port_is_free(const SocketAddr& address);

// `address` when its port is non-zero and free; else the first free port of the 200 from
// its port (19080 for 0) on the same IP (zone cleared); else `address` unchanged.
SocketAddr pick_free_port(const SocketAddr& address);

}  // namespace kestovarn::config
