// Upstream egress proxy URLs: which exchange a URL asks for, the proxy's host and port,
// and the form of the URL that may be shown (without user information). Pure text
// handling, no I/O, so it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestovarn::remote {

enum class EgressProxyKind { Http, Socks5 };

struct EgressProxyScheme {
    std::string_view prefix;  // matched byte for byte at the start of the URL
    EgressProxyKind kind;
    std::uint16_t default_port;
};

// Every scheme the connector speaks; socks5:// still sends the destination as a name.
inline constexpr EgressProxyScheme egress_proxy_schemes[] = {
    {"http://", EgressProxyKind::Http, 8080},
    {"socks5h://", EgressProxyKind::Socks5, 1080},
    {"socks5://", EgressProxyKind::Socks5, 1080},
};

struct EgressProxyEndpoint {
    std::string host;  // IPv6 literals without brackets
    std::uint16_t port;

    bool operator==(const EgressProxyEndpoint&) const = default;
};

// The scheme `url` starts with, or none.
const EgressProxyScheme* find_egress_proxy_scheme(std::string_view url);

// Host and port from the URL text after the scheme; user information before the last
// "@" is dropped, path, query and fragment ignored. Throws common::Error.
EgressProxyEndpoint parse_egress_proxy_endpoint(std::string_view rest, std::uint16_t default_port);

// `text` as it may appear in logs and error messages: when the authority carries user
// information, only scheme://host:port is shown; otherwise the text is unchanged.
std::string displayable_proxy_url(std::string_view text);

}  // namespace kestovarn::remote
