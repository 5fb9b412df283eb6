// The daemon's control endpoint: the listener (a Unix socket made 0600 before it listens,
// an abstract socket served only to the daemon's own user and root, or a TCP address) and
// the handler of one connection: one request line in, one response document out.
#pragma once

#include <cstddef>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/state.hpp"

namespace kestovarn::daemon {

inline constexpr std::size_t control_line_max = 1048576;         // bytes, newline included
inline constexpr std::chrono::seconds control_read_timeout{30};  // from the connection's start

// The control endpoint, bound and listening.
struct ControlListener {
    std::variant<boost::asio::ip::tcp::acceptor, boost::asio::local::stream_protocol::acceptor> acceptor;
    bool check_peer_uid = false;  // an abstract socket: no file mode keeps others out
};

// Binds the endpoint at start-up, so that a daemon nobody could reach never starts. A Unix
// socket that another process still accepts connections on is refused with "a node daemon
// is already answering at {endpoint}"; one that nothing answers is replaced.
ControlListener bind_node_control_listener(const boost::asio::any_io_executor& ex, const ControlEndpoint& endpoint);

// Logs "node control listener ready" and accepts until shutdown.
boost::asio::awaitable<void> serve_node_control_listener(ControlListener listener, StatePtr state);

// The answer for one request line as read (newline included): nullopt when the line is
// not valid UTF-8 (the connection is closed without an answer).
boost::asio::awaitable<std::optional<std::string>> answer_control_line(StatePtr state, std::string line);

}  // namespace kestovarn::daemon
