#include "remote/egress_endpoint.hpp"

#include <fmt/format.h>

#include "common/decimal.hpp"
#include "common/error.hpp"
#include "remote/messages.hpp"

namespace kestovarn::remote {

namespace {

std::string_view authority_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The text quoted in error messages: unchanged unless it carries user information,
// which never leaves this function.
std::string quotable(std::string_view rest) {
    auto authority = authority_of(rest);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(rest);
    return std::string(authority.substr(at + 1));
}

[[noreturn]] void fail(std::string_view format, std::string_view rest) {
    throw common::Error(fmt::format(fmt::runtime(format), quotable(rest)));
}

std::uint16_t parse_port(std::string_view text, std::string_view rest) {
    const auto port = common::read_decimal(text, {.max = 65535, .plus = common::LeadingPlus::accepted_or_empty});
    if (port) return static_cast<std::uint16_t>(port.value);
    common::throw_with_cause(fmt::format(fmt::runtime(msg::proxy_bad_port), quotable(rest)),
                             common::decimal_fault_text(port.fault));
}

}  // namespace

const EgressProxyScheme* find_egress_proxy_scheme(std::string_view url) {
    for (const auto& scheme : egress_proxy_schemes)
        if (url.starts_with(scheme.prefix)) return &scheme;
    return nullptr;
}

EgressProxyEndpoint parse_egress_proxy_endpoint(std::string_view rest, std::uint16_t default_port) {
    auto authority = authority_of(rest);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) fail(msg::proxy_missing_host, rest);

    std::string_view host;
    std::uint16_t port = default_port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']', 1);
        if (close == std::string_view::npos) fail(msg::proxy_bad_bracket, rest);
        host = authority.substr(1, close - 1);
        auto suffix = authority.substr(close + 1);
        if (!suffix.empty()) {
            if (suffix.front() != ':') fail(msg::proxy_bad_ipv6_suffix, rest);
            port = parse_port(suffix.substr(1), rest);
        }
    } else if (auto colon = authority.rfind(':'); colon == std::string_view::npos) {
        host = authority;
    } else if (authority.substr(0, colon).find(':') != std::string_view::npos) {
        host = authority;  // an IPv6 literal without brackets
    } else {
        host = authority.substr(0, colon);
        port = parse_port(authority.substr(colon + 1), rest);
    }
    if (host.empty()) fail(msg::proxy_missing_host, rest);
    return {std::string(host), port};
}

std::string displayable_proxy_url(std::string_view text) {
    auto sep = text.find("://");
    auto scheme_end = sep == std::string_view::npos ? 0 : sep + 3;
    auto rest = text.substr(scheme_end);
    auto authority = authority_of(rest);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return fmt::format("{}{}", text.substr(0, scheme_end), authority.substr(at + 1));
}

}  // namespace kestovarn::remote
