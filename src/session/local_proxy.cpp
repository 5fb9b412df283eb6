#include "session/local_proxy.hpp"

#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/use_tuple.hpp"
#include "daemon/blocker_codes.hpp"
#include "remote/egress.hpp"
#include "remote/egress_endpoint.hpp"
#include "session/messages.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t status_line_max = 1024;

std::string fmt_msg(std::string_view format, auto&&... args) {
    return fmt::format(fmt::runtime(format), std::forward<decltype(args)>(args)...);
}

struct Where {
    std::string host;
    std::uint16_t port;
};

std::string host_text(const Where& w) { return w.host.find(':') != std::string::npos ? "[" + w.host + "]" : w.host; }

asio::awaitable<void> send(tcp::socket& sock, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), common::use_tuple);
    if (ec) common::throw_io_error(ec);
}

// The proxy's first line, up to its line end, or what came before the proxy closed.
asio::awaitable<std::string> first_line(tcp::socket& sock) {
    std::string line;
    while (line.size() < status_line_max && !line.ends_with('\n')) {
        std::array<char, 256> buf;
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), status_line_max - line.size())),
                                                     common::use_tuple);
        line.append(buf.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) common::throw_io_error(ec);
    }
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.pop_back();
    co_return line;
}

// "HTTP/1.1 407 ..." gives 407; none when the line is not an HTTP status line.
std::optional<int> status_code(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

asio::awaitable<std::optional<LocalProxyProblem>> exchange(remote::EgressProxyKind kind, Where where) {
    const std::string unreachable(daemon::blocker::local_proxy_unreachable);
    const LocalProxyProblem needs_auth{std::string(daemon::blocker::local_proxy_requires_auth), std::string(msg::local_proxy_auth_error)};
    auto sock = co_await remote::connect_target_addresses(where.host, where.port);
    if (kind == remote::EgressProxyKind::Http) {
        co_await send(sock, msg::local_proxy_check_request);
        const auto line = co_await first_line(sock);
        if (line.empty()) co_return LocalProxyProblem{unreachable, fmt_msg(msg::local_proxy_http_closed, host_text(where), where.port)};
        const auto code = status_code(line);
        if (!code) co_return LocalProxyProblem{unreachable, fmt_msg(msg::local_proxy_not_http, host_text(where), where.port, line)};
        if (*code == 407) co_return needs_auth;
        co_return std::nullopt;
    }
    // Offering no authentication, as the egress connector does.
    co_await send(sock, std::string_view("\x05\x01\x00", 3));
    std::array<unsigned char, 2> reply{};
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(reply), common::use_tuple);
    if (ec == asio::error::eof)
        co_return LocalProxyProblem{unreachable, fmt_msg(msg::local_proxy_socks_closed, host_text(where), where.port)};
    if (ec) common::throw_io_error(ec);
    if (reply[0] == 0x05 && reply[1] == 0xff) co_return needs_auth;
    if (reply[0] != 0x05 || reply[1] != 0x00)
        co_return LocalProxyProblem{unreachable,
                                    fmt_msg(msg::local_proxy_not_socks, host_text(where), where.port, reply[0], reply[1])};
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<LocalProxyProblem>> check_local_proxy(std::string url, std::chrono::milliseconds limit) {
    try {
        const auto* scheme = remote::find_egress_proxy_scheme(url);
        if (!scheme) throw common::Error(fmt_msg(msg::local_bad_scheme, url.substr(0, url.find("://"))));
        // Parsed without the user information, so that no message can repeat it.
        auto rest = std::string_view(url).substr(scheme->prefix.size());
        if (const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@'); at != std::string_view::npos)
            rest.remove_prefix(at + 1);
        const auto endpoint = remote::parse_egress_proxy_endpoint(rest, scheme->default_port);
        Where where{endpoint.host, endpoint.port};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        auto timeout = fmt_msg(msg::local_proxy_timeout, host_text(where), where.port, seconds);
        co_return co_await common::with_deadline(exchange(scheme->kind, std::move(where)), limit, std::move(timeout));
    } catch (const std::exception& e) {
        co_return LocalProxyProblem{std::string(daemon::blocker::local_proxy_unreachable), common::error_line(e)};
    }
}

}  // namespace kestovarn::session
