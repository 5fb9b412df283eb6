#include "common/text.hpp"
#include "proxy/http.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/decimal.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"

namespace kestovarn::proxy {
namespace {

using common::Error;

// Hop-by-hop names dropped from forwarded messages, besides the Connection tokens.
constexpr std::array<std::string_view, 8> hop_by_hop_names = {
    "te", "trailer", "upgrade", "keep-alive", "connection", "proxy-connection", "proxy-authenticate",
    "proxy-authorization",
};

std::vector<std::string_view> split_crlf(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find("\r\n", start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 2;
    }
}

// The header lines of a head: the pieces after the first, up to the first empty one.
std::vector<std::string_view> header_lines(const std::vector<std::string_view>& pieces) {
    std::vector<std::string_view> lines;
    for (std::size_t i = 1; i < pieces.size() && !pieces[i].empty(); ++i) lines.push_back(pieces[i]);
    return lines;
}

std::uint16_t parse_port(std::string_view port_text) {
    const auto parsed = common::read_decimal(port_text, {.max = 65535, .plus = common::LeadingPlus::accepted});
    if (!parsed)
        common::throw_with_cause(fmt::format("invalid HTTP authority port {}", port_text),
                         std::string(common::decimal_fault_text(parsed.fault)));
    return static_cast<std::uint16_t>(parsed.value);
}

}  // namespace

std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> b) {
    if (b.size() < 4) return std::nullopt;
    const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    const std::size_t p = s.find("\r\n\r\n");
    if (p == std::string_view::npos) return std::nullopt;
    return p + 4;
}

HttpAuthority parse_http_authority(std::string_view t, std::uint16_t default_port) {
    if (t.empty()) throw Error("empty HTTP authority");
    if (t.front() == '[') {
        const std::size_t close = t.find(']', 1);
        if (close == std::string_view::npos) throw Error("invalid bracketed IPv6 authority");
        HttpAuthority a{std::string(t.substr(1, close - 1)), default_port};
        const std::string_view rest = t.substr(close + 1);
        if (rest.empty()) return a;
        if (rest.front() != ':') throw Error(fmt::format("invalid HTTP authority suffix {}", rest));
        a.port = parse_port(rest.substr(1));
        return a;
    }
    const std::size_t last = t.rfind(':');
    if (last == std::string_view::npos) return {std::string(t), default_port};
    if (t.substr(0, last).find(':') != std::string_view::npos) return {std::string(t), default_port};
    return {std::string(t.substr(0, last)), parse_port(t.substr(last + 1))};
}

std::optional<AbsoluteTarget> parse_absolute_form_target(std::string_view target) {
    constexpr std::string_view scheme = "http://";
    if (!target.starts_with(scheme)) return std::nullopt;
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t cut = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, cut);
    std::string path;
    if (cut == std::string_view::npos) path = "/";
    else if (rest[cut] == '?') path = fmt::format("/{}", rest.substr(cut));
    else path = std::string(rest.substr(cut));
    // User information is for the origin's authentication, never part of where to connect.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    try {
        return AbsoluteTarget{parse_http_authority(authority, http_absolute_default_port), std::move(path)};
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<std::string> connection_header_tokens(const std::vector<std::string_view>& lines) {
    std::vector<std::string> tokens;
    for (std::string_view line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!common::ascii_iequals(common::trim_unicode_space(line.substr(0, colon)), "connection")) continue;
        std::string_view value = line.substr(colon + 1);
        for (;;) {
            const std::size_t comma = value.find(',');
            const std::string_view piece = common::trim_unicode_space(value.substr(0, comma));
            if (!piece.empty()) tokens.push_back(common::ascii_lower(piece));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return tokens;
}

bool is_hop_by_hop_header(std::string_view line, const std::vector<std::string>& tokens) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = common::trim_unicode_space(line.substr(0, colon));
    const auto eq = [&](std::string_view n) { return common::ascii_iequals(name, n); };
    return std::any_of(hop_by_hop_names.begin(), hop_by_hop_names.end(), eq) ||
           std::any_of(tokens.begin(), tokens.end(), eq);
}

ClientConnect parse_http_proxy_request(std::span<const std::uint8_t> buffer, std::size_t head_len) {
    const std::string_view head(reinterpret_cast<const char*>(buffer.data()), head_len);
    if (!common::is_valid_utf8(head)) throw Error("HTTP proxy headers are not utf-8");
    const auto pieces = split_crlf(head);
    const auto tokens = common::split_unicode_space(pieces.front());
    if (tokens.empty()) throw Error("missing HTTP method");
    if (tokens.size() < 2) throw Error("missing HTTP target");
    if (tokens.size() < 3) throw Error("missing HTTP version");
    if (tokens.size() > 3) throw Error("invalid HTTP request line");
    const std::string_view method = tokens[0], target = tokens[1], version = tokens[2];
    if (version.size() < 5 || !version.starts_with("HTTP/")) throw Error("invalid HTTP request line");

    ClientConnect req;
    if (common::ascii_iequals(method, "CONNECT")) {
        auto a = parse_http_authority(target, http_connect_default_port);
        common::check_destination_name(a.host);
        req.host = std::move(a.host);
        req.port = a.port;
        req.reply_style = ReplyStyle::HttpConnect;
        return req;
    }
    auto abs = parse_absolute_form_target(target);
    if (!abs) throw Error("HTTP proxy only supports CONNECT or absolute-form URLs");
    common::check_destination_name(abs->authority.host);
    std::string out = fmt::format("{} {} {}\r\n", method, abs->path, version);
    const auto lines = header_lines(pieces);
    const auto conn_tokens = connection_header_tokens(lines);
    for (std::string_view line : lines) {
        if (is_hop_by_hop_header(line, conn_tokens)) continue;
        out.append(line);
        out.append("\r\n");
    }
    out.append("connection: close\r\n\r\n");
    req.initial_bytes.assign(out.begin(), out.end());
    req.initial_bytes.insert(req.initial_bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(head_len), buffer.end());
    req.host = std::move(abs->authority.host);
    req.port = abs->authority.port;
    req.reply_style = ReplyStyle::None;
    req.http_forward = true;
    return req;
}

std::string http_proxy_response(std::uint16_t status, std::string_view reason) {
    const std::string body = fmt::format("{} {}\n", status, reason);
    return fmt::format("HTTP/1.1 {} {}\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status, reason,
                       body.size(), body);
}

void HttpResponseForwarder::accept_head(std::string_view head, std::string& out) {
    if (!common::is_valid_utf8(head)) throw Error("HTTP proxy response headers are not utf-8");
    const auto pieces = split_crlf(head);
    const auto tokens = common::split_unicode_space(pieces.front());
    if (tokens.empty()) throw Error("missing HTTP response version");
    if (tokens[0].size() < 5 || !tokens[0].starts_with("HTTP/")) throw Error("invalid HTTP response status line");
    if (tokens.size() < 2) throw Error("missing HTTP response status");
    const auto status = common::read_decimal(tokens[1], {.max = 65535, .plus = common::LeadingPlus::accepted});
    if (!status) common::throw_with_cause("invalid HTTP response status", common::decimal_fault_text(status.fault));

    const auto lines = header_lines(pieces);
    const auto conn_tokens = connection_header_tokens(lines);
    std::optional<std::uint64_t> length;
    bool chunked = false;
    out.append(pieces.front());
    out.append("\r\n");
    for (std::string_view line : lines) {
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = common::trim_unicode_space(line.substr(0, colon));
            const std::string_view value = common::trim_unicode_space(line.substr(colon + 1));
            if (common::ascii_iequals(name, "content-length") && !length) {
                const auto parsed = common::read_decimal(value, {.plus = common::LeadingPlus::accepted});
                if (parsed) length = parsed.value;
            } else if (common::ascii_iequals(name, "transfer-encoding")) {
                std::string_view v = value;
                for (;;) {
                    const std::size_t comma = v.find(',');
                    if (common::ascii_iequals(common::trim_unicode_space(v.substr(0, comma)), "chunked")) chunked = true;
                    if (comma == std::string_view::npos) break;
                    v.remove_prefix(comma + 1);
                }
            }
        }
        if (is_hop_by_hop_header(line, conn_tokens)) continue;
        out.append(line);
        out.append("\r\n");
    }
    out.append("connection: close\r\n\r\n");

    const std::uint64_t code = status.value;
    if (code >= 100 && code <= 199 && code != 101) {
        framing_ = Framing::Head;  // interim response: the final one follows
    } else if ((code >= 100 && code <= 199) || code == 204 || code == 304) {
        framing_ = Framing::Complete;
    } else if (chunked) {
        framing_ = Framing::Chunked;
    } else if (length) {
        remaining_ = *length;
        framing_ = *length == 0 ? Framing::Complete : Framing::ContentLength;
    } else {
        framing_ = Framing::UntilClose;
    }
}

std::span<const std::uint8_t> HttpResponseForwarder::take_body(std::span<const std::uint8_t> chunk) {
    switch (framing_) {
        case Framing::ContentLength: {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk.size()));
            remaining_ -= n;
            if (remaining_ == 0) framing_ = Framing::Complete;
            return chunk.first(n);
        }
        case Framing::Chunked:
        case Framing::UntilClose:
            return chunk;
        case Framing::Head:
        case Framing::Complete:
            return {};
    }
    return {};
}

void HttpResponseForwarder::feed(std::span<const std::uint8_t> chunk, Output& out) {
    out.owned.clear();
    out.tail = {};
    if (framing_ != Framing::Head) {
        out.tail = take_body(chunk);
        return;
    }
    if (head_.capacity() < http_response_head_initial) head_.reserve(http_response_head_initial);
    head_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // One chunk may complete several heads (interim responses) and start the body.
    while (framing_ == Framing::Head) {
        const auto end = find_head_end({reinterpret_cast<const std::uint8_t*>(head_.data()), head_.size()});
        if (!end) {
            if (head_.size() > http_head_limit) throw Error("HTTP proxy response headers too large");
            return;
        }
        accept_head(std::string_view(head_).substr(0, *end), out.owned);
        head_.erase(0, *end);
    }
    const auto body = take_body({reinterpret_cast<const std::uint8_t*>(head_.data()), head_.size()});
    out.owned.append(reinterpret_cast<const char*>(body.data()), body.size());
    head_.clear();
    head_.shrink_to_fit();
}

}  // namespace kestovarn::proxy
