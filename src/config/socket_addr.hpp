// Numeric socket addresses as the configuration and the argument records hold them:
// an IPv4 address and port ("127.0.0.1:19080") or a bracketed IPv6 address, an optional
// numeric zone, and port ("[::1]:19080", "[fe80::1%2]:80"). Host names are not addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovarn::config {

struct SocketAddr {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // network order; V4 uses the first 4
    std::uint32_t scope_id = 0;            // V6 zone index, 0 when none
    std::uint16_t port = 0;

    static constexpr SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
        SocketAddr a;
        for (std::size_t i = 0; i < octets.size(); ++i) a.bytes[i] = octets[i];
        a.port = port;
        return a;
    }
    static constexpr SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                                   std::uint32_t scope_id = 0) {
        SocketAddr a;
        a.family = Family::V6;
        a.bytes = octets;
        a.port = port;
        a.scope_id = scope_id;
        return a;
    }

    // nullopt when `text` is not exactly one of the two forms.
    static std::optional<SocketAddr> parse(std::string_view text);

    // The canonical text: "a.b.c.d:port" or "[v6]:port" ("%zone" inside the brackets when set).
    std::string to_string() const;

    bool operator==(const SocketAddr&) const = default;
};

}  // namespace kestovarn::config
