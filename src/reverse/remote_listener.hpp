// Reverse mode, far side: `remote --stdio --reverse-socks ADDR` on the SSH host. A
// SOCKS5H/HTTP listener whose clients travel as frames over the process's own stdin and
// stdout (one bridge, connected from the start) to the machine that started it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/socket_addr.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::reverse {

// Serves the listener until the link on `stream` ends (success) or accepting fails. An
// address it cannot bind is told over the link as a Log frame holding the bind error
// ("failed to bind remote reverse SOCKS listener {address}" and the system's error) and
// thrown.
boost::asio::awaitable<void> run_reverse_socks_listener(config::SocketAddr listen, transport::PeerStream stream);
// The same with the process's standard input and output as the link.
boost::asio::awaitable<void> run_remote_reverse_socks(config::SocketAddr listen);

}  // namespace kestovarn::reverse
