// The per-client front door of a route's local listener: the peek that tells SOCKS5
// from HTTP, the SOCKS5 exchange (CONNECT, BIND refused, UDP ASSOCIATE) and the HTTP
// proxy request, each handed on to tunnel connect or to the UDP association.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/http.hpp"
#include "proxy/socks5.hpp"
#include "proxy/tunnel.hpp"

namespace kestovarn::proxy {

constexpr std::size_t udp_datagram_buffer = 65535;  // bytes

inline constexpr std::string_view msg_udp_close_reason = "udp association closed";

boost::asio::awaitable<void> serve_proxy_client(boost::asio::ip::tcp::socket client,
                                                boost::asio::ip::tcp::endpoint peer,
                                                std::shared_ptr<ControllerState> state);

boost::asio::awaitable<void> read_socks5_greeting(boost::asio::ip::tcp::socket& client);
boost::asio::awaitable<SocksRequest> read_socks5_request(boost::asio::ip::tcp::socket& client);

// Answers 400 on a bad request, else hands it to tunnel connect.
boost::asio::awaitable<void> serve_http_proxy_client(boost::asio::ip::tcp::socket client,
                                                     boost::asio::ip::tcp::endpoint peer, DataPlane plane);
boost::asio::awaitable<HttpProxyRequest> read_http_proxy_request(boost::asio::ip::tcp::socket& client);

// Lives until the client's TCP connection delivers a byte, ends or fails.
boost::asio::awaitable<void> run_socks5_udp_association(boost::asio::ip::tcp::socket& client,
                                                        boost::asio::ip::tcp::endpoint peer,
                                                        std::shared_ptr<ControllerState> state);

}  // namespace kestovarn::proxy
