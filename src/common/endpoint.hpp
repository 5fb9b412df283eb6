// Socket endpoints as every log line and message shows them: "1.2.3.4:80" or "[::1]:80".
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace kestovarn::common {

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);

// Any Asio endpoint (TCP or UDP).
template <class Endpoint>
    requires requires(const Endpoint& e) { e.address(); e.port(); }
std::string endpoint_text(const Endpoint& endpoint) {
    return endpoint_text(endpoint.address(), endpoint.port());
}

}  // namespace kestovarn::common
