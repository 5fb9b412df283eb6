#include "config/endpoint.hpp"

#include <algorithm>

namespace kestovarn::config {

namespace ip = boost::asio::ip;

ip::tcp::endpoint tcp_endpoint_of(const SocketAddr& address) {
    if (address.family == SocketAddr::Family::V4) {
        ip::address_v4::bytes_type bytes;
        std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
        return {ip::address_v4(bytes), address.port};
    }
    return {ip::address_v6(address.bytes, address.scope_id), address.port};
}

std::optional<ip::tcp::endpoint> tcp_endpoint_of(const std::optional<SocketAddr>& address) {
    if (!address) return std::nullopt;
    return tcp_endpoint_of(*address);
}

}  // namespace kestovarn::config
