#include "config/socket_addr.hpp"

#include <arpa/inet.h>

#include "common/decimal.hpp"

namespace kestovarn::config {

namespace {

// A port is one to five decimal digits with a value up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    return common::read_port(text, common::LeadingPlus::refused, 5);
}

std::optional<std::uint32_t> parse_scope(std::string_view text) {
    const auto scope = common::read_decimal(text, {.max = 0xFFFFFFFFu, .max_digits = 10});
    if (!scope) return std::nullopt;
    return static_cast<std::uint32_t>(scope.value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        auto host = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (const auto pct = host.find('%'); pct != std::string_view::npos) {
            const auto parsed = parse_scope(host.substr(pct + 1));
            if (!parsed) return std::nullopt;
            scope = *parsed;
            host = host.substr(0, pct);
        }
        const auto port = parse_port(text.substr(close + 2));
        if (!port || host.empty() || host.size() > INET6_ADDRSTRLEN) return std::nullopt;
        const std::string host_text(host);
        std::array<std::uint8_t, 16> octets{};
        if (::inet_pton(AF_INET6, host_text.c_str(), octets.data()) != 1) return std::nullopt;
        return v6(octets, *port, scope);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    if (!port || host.empty() || host.size() > INET_ADDRSTRLEN) return std::nullopt;
    const std::string host_text(host);
    std::array<std::uint8_t, 4> octets{};
    if (::inet_pton(AF_INET, host_text.c_str(), octets.data()) != 1) return std::nullopt;
    return v4(octets, *port);
}

std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family == Family::V4) {
        ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    std::string out = "[";
    out += buf;
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    out += "]:" + std::to_string(port);
    return out;
}

}  // namespace kestovarn::config
