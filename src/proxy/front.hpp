// The per-client front door of every route's proxy listener (the framed bridge's, the
// remote reverse listener's and both native planes'): the peek that tells SOCKS5 from
// HTTP, the SOCKS5 greeting and request, and the HTTP proxy request, read into what the
// client asked for. Each plane then answers that its own way; the framed bridge's
// answer (tunnel connect, BIND refused, the UDP association) is here too.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/http.hpp"
#include "proxy/settings.hpp"
#include "proxy/socks5.hpp"
#include "proxy/tunnel.hpp"

namespace kestovarn::proxy {

constexpr std::size_t udp_datagram_buffer = 65535;  // bytes

inline constexpr std::string_view msg_udp_close_reason = "udp association closed";
inline constexpr std::string_view msg_http_closed_before_headers = "HTTP proxy request closed before headers";
inline constexpr std::string_view msg_client_gone = "client closed before its request";
inline constexpr std::string_view msg_bind_unsupported = "SOCKS BIND is not supported";

// A SOCKS5 command other than CONNECT (BIND, UDP ASSOCIATE), not answered yet.
struct SocksOtherCommand {
    SocksCommand command = SocksCommand::Bind;
};
// The client closed before its first byte; nothing has been written to it.
struct ClientGone {};

using ClientAsk = std::variant<ClientConnect, SocksOtherCommand, ClientGone>;

// Sets TCP_NODELAY, then reads the client's SOCKS5 exchange (greeting answered, request
// read) or its HTTP proxy request (a bad one is answered 400 here). Throws the
// handshake's error; a SOCKS5 client then has had no reply.
boost::asio::awaitable<ClientAsk> read_client_ask(boost::asio::ip::tcp::socket& client);

// For a plane that carries TCP CONNECT only: the destination asked for. Any other SOCKS5
// command is answered with code 7 and fails with `only_connect`; a client gone before
// its first byte fails with msg_client_gone. With a fixed target nothing is read: the
// client's bytes go to that target as they are, with no answer.
boost::asio::awaitable<ClientConnect> read_client_connect(boost::asio::ip::tcp::socket& client,
                                                          std::string_view only_connect,
                                                          std::optional<FixedTarget> fixed_target);

TunnelRequest tunnel_request(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::endpoint peer,
                             ClientConnect connect, std::shared_ptr<ControllerState> state);

// The framed bridge's client: CONNECT through tunnel connect, BIND refused, UDP
// ASSOCIATE run on the next worker; a client gone before its first byte is an HTTP
// client that closed before its head.
boost::asio::awaitable<void> serve_proxy_client(boost::asio::ip::tcp::socket client,
                                                boost::asio::ip::tcp::endpoint peer,
                                                std::shared_ptr<ControllerState> state);

// Lives until the client's TCP connection delivers a byte, ends or fails.
boost::asio::awaitable<void> run_socks5_udp_association(boost::asio::ip::tcp::socket& client,
                                                        boost::asio::ip::tcp::endpoint peer,
                                                        std::shared_ptr<ControllerState> state);

}  // namespace kestovarn::proxy
