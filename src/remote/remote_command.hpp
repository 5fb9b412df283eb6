// The `remote` command: the program as the far end of a route. One mode per run, in
// this order of precedence: `admin` (one intent, one JSON report line), the framed TCP
// listener, and by default frames on stdin/stdout. The reverse SOCKS5H listener needs the
// local proxy front end and runs above this area (src/reverse).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/socket_addr.hpp"

namespace kestovarn::remote {

struct RemoteAdmin {
    std::optional<std::string> json;  // the intent; read from stdin when absent
};

struct RemoteArgs {
    std::optional<RemoteAdmin> admin;
    bool stdio = false;  // accepted; stdio is the default mode anyway
    std::optional<config::SocketAddr> tcp_listen;
    std::optional<std::string> token;
};

boost::asio::awaitable<void> run_remote_command(RemoteArgs args);

// Serves frames on the process's standard input and output until stdin ends.
boost::asio::awaitable<void> serve_stdio();

}  // namespace kestovarn::remote
