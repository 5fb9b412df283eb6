// The helper's framed TCP transport: a listener whose peers prove the shared token,
// complete the KVN1 handshake as node "remote-helper" (protocols "ssh-direct" and
// "tcp") and then have their frames served.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestovarn::remote {

using namespace std::chrono_literals;

inline constexpr auto token_preamble_timeout = 10s;

// Fails before binding when `token` is absent; otherwise accepts until accepting fails.
boost::asio::awaitable<void> run_remote_tcp_listener(boost::asio::ip::tcp::endpoint address,
                                                     std::optional<std::string> token);

// One accepted connection from its first byte to its end; logs, never throws.
boost::asio::awaitable<void> serve_remote_tcp_connection(boost::asio::ip::tcp::socket socket,
                                                         boost::asio::ip::tcp::endpoint peer, std::string token);

}  // namespace kestovarn::remote
