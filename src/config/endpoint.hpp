// A configured numeric socket address as the Asio endpoint the sockets use.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "config/socket_addr.hpp"

namespace kestovarn::config {

boost::asio::ip::tcp::endpoint tcp_endpoint_of(const SocketAddr& address);
std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint_of(const std::optional<SocketAddr>& address);

}  // namespace kestovarn::config
