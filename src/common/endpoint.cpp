#include "common/endpoint.hpp"

#include <fmt/format.h>

namespace kestovarn::common {

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace kestovarn::common
