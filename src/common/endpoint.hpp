// Socket endpoints as every log line and message shows them ("1.2.3.4:80" or "[::1]:80"),
// the host names the TLS and QUIC clients send as server names, and the destination
// names clients may ask for.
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

// A destination host a client or a peer named, checked where it enters and again on the
// far side before anything connects or is written upstream: an empty one, one holding a
// control character (which could end a line of an upstream proxy's request or of a log,
// or cut the name short at a NUL) or a space (which would split that request line), and
// one holding a colon that is not an IPv6 address (no reader could tell its port), fail
// with "invalid destination name \"{}\"" (the name with its controls escaped).
void check_destination_name(std::string_view host);

// A checked destination host as the host part of an HTTP authority: one holding a colon
// (an IPv6 address) in brackets, any other as it is.
std::string http_authority_host(std::string_view host);

}  // namespace kestovarn::common
