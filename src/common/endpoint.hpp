// Socket endpoints as every log line and message shows them ("1.2.3.4:80" or "[::1]:80"),
// and the host names the TLS and QUIC clients send as server names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace kestovarn::common {

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);

// Any Asio endpoint (TCP or UDP).
template <class Endpoint>
    requires requires(const Endpoint& e) { e.address(); e.port(); }
std::string endpoint_text(const Endpoint& endpoint) {
    return endpoint_text(endpoint.address(), endpoint.port());
}

// A DNS name the way certificate names are matched: dot-separated labels of letters,
// digits, '-' and '_', none empty or over 63 bytes or with a '-' at either end, at most
// 253 bytes (one trailing dot allowed), and not all-numeric in its last label (that is
// an IPv4 literal).
bool is_dns_name(std::string_view name);

}  // namespace kestovarn::common
