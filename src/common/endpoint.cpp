#include "common/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace kestovarn::common {

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

bool is_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    bool last_numeric = false;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_numeric = true;
        for (const char c : label) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit) last_numeric = false;
            if (!(digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
        }
        start = dot + 1;
    }
    return !last_numeric;
}

namespace {

bool is_ipv6_address(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
}

}  // namespace

void check_destination_name(std::string_view host) {
    const bool colon_not_ipv6 = host.find(':') != std::string_view::npos && !is_ipv6_address(host);
    if (host.empty() || has_control_character(host) || host.find(' ') != std::string_view::npos || colon_not_ipv6)
        throw Error(fmt::format("invalid destination name \"{}\"", escape_controls(host)));
}

std::string http_authority_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
    return std::string(host);
}

}  // namespace kestovarn::common
