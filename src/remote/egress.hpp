// The egress connector: opens the TCP connection to a destination a peer asked for,
// directly (each resolved address in turn) or through an upstream HTTP CONNECT or
// SOCKS5 proxy. Stateless; every call owns what it opens and closes it when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestovarn::remote {

using namespace std::chrono_literals;

inline constexpr auto address_connect_timeout = 4s;   // per resolved address
inline constexpr auto proxy_handshake_timeout = 10s;  // resolve + connect + exchange with a proxy
inline constexpr std::size_t http_reply_initial_capacity = 1024;  // bytes
inline constexpr std::size_t http_reply_max = 8192;               // bytes
inline constexpr std::size_t socks_max_host = 255;                // bytes

// A connected stream positioned at the destination's first byte, or common::Error.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_egress(std::string host, std::uint16_t port,
                                                                    std::optional<std::string> egress_proxy);

// Resolves host (an IP literal is used as it is) and tries every address, IPv4 first,
// 4 s each; the stream has TCP_NODELAY set.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_target_addresses(std::string host, std::uint16_t port);

// IPv4 addresses before IPv6 (resolver order kept within a family), then adjacent
// duplicates dropped.
std::vector<boost::asio::ip::tcp::endpoint> order_resolved_addresses(std::vector<boost::asio::ip::tcp::endpoint> in);


}  // namespace kestovarn::remote
