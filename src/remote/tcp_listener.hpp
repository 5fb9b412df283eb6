// The helper's framed TCP transport: a listener whose peers prove the shared token,
// complete the KVN1 handshake as node "remote-helper" (protocols "ssh-direct" and
// "tcp") and then have their frames served. It runs on the transport's plain TCP
// listener, so accept errors, handshake limits and deadlines are those of every node.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestovarn::remote {

// Fails before binding when `token` is absent; otherwise accepts until accepting fails
// for good (transient accept errors are waited out).
boost::asio::awaitable<void> run_remote_tcp_listener(boost::asio::ip::tcp::endpoint address,
                                                     std::optional<std::string> token);

}  // namespace kestovarn::remote
