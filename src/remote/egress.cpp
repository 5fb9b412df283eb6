#include "remote/egress.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/use_tuple.hpp"
#include "remote/egress_endpoint.hpp"
#include "remote/messages.hpp"

namespace kestovarn::remote {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string fmt_msg(std::string_view format, auto&&... args) {
    return fmt::format(fmt::runtime(format), std::forward<decltype(args)>(args)...);
}

[[noreturn]] void throw_io(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) throw common::Error(std::string(msg::unexpected_eof));
    throw common::Error(common::io_error_text(ec));
}

asio::awaitable<void> read_exact(tcp::socket& s, void* data, std::size_t n) {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), common::use_tuple);
    if (ec) throw_io(ec);
}

asio::awaitable<void> write_all(tcp::socket& s, asio::const_buffer b) {
    auto [ec, put] = co_await asio::async_write(s, b, common::use_tuple);
    if (ec) throw_io(ec);
    if (put != b.size()) throw common::Error(std::string(msg::write_zero));
}

// Connects to one address within the per-address limit; the error text when it fails.
asio::awaitable<std::optional<std::string>> try_connect(tcp::socket& sock, tcp::endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, address_connect_timeout);
    auto result = co_await (sock.async_connect(ep, common::use_tuple) || timer.async_wait(common::use_tuple));
    if (result.index() == 1) {
        co_return fmt_msg(msg::connect_attempt_timeout, common::endpoint_text(ep),
                          std::chrono::duration_cast<std::chrono::seconds>(address_connect_timeout).count());
    }
    auto [ec] = std::get<0>(result);
    if (ec) co_return fmt_msg(msg::connect_attempt, common::endpoint_text(ep), common::io_error_text(ec));
    co_return std::nullopt;
}

asio::awaitable<tcp::socket> connect_through_http(std::string proxy_rest, std::uint16_t default_port, std::string host,
                                                  std::uint16_t port) {
    auto endpoint = parse_egress_proxy_endpoint(proxy_rest, default_port);
    auto sock = co_await connect_target_addresses(endpoint.host, endpoint.port);
    const std::string authority_host = common::http_authority_host(host);
    auto request = fmt_msg(msg::http_connect_request, authority_host, port, authority_host, port);
    co_await write_all(sock, asio::buffer(request));

    // One byte per read, so nothing past the blank line is taken from the socket.
    std::string reply;
    reply.reserve(http_reply_initial_capacity);
    while (reply.size() < http_reply_max && !reply.ends_with("\r\n\r\n")) {
        char c;
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(&c, 1), common::use_tuple);
        if (ec == asio::error::eof) break;
        if (ec) throw_io(ec);
        reply.push_back(c);
    }
    if (reply.size() >= 10 && (reply.starts_with("HTTP/1.1 2") || reply.starts_with("HTTP/1.0 2"))) co_return sock;

    std::string_view first(reply);
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    // Shown as the proxy sent it, with invalid UTF-8 replaced.
    std::string shown;
    for (std::size_t i = 0; i < first.size();) {
        auto c = static_cast<unsigned char>(first[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len && i + len <= first.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(first[i + k]) >> 6) == 2;
        if (ok) {
            shown.append(first.substr(i, len));
            i += len;
        } else {
            shown.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    throw common::Error(fmt_msg(msg::http_connect_failed, shown));
}

asio::awaitable<tcp::socket> connect_through_socks5(std::string proxy_rest, std::uint16_t default_port,
                                                    std::string host, std::uint16_t port) {
    auto endpoint = parse_egress_proxy_endpoint(proxy_rest, default_port);
    auto sock = co_await connect_target_addresses(endpoint.host, endpoint.port);

    static constexpr std::array<std::uint8_t, 3> greeting{0x05, 0x01, 0x00};
    co_await write_all(sock, asio::buffer(greeting));
    std::array<std::uint8_t, 2> method{};
    co_await read_exact(sock, method.data(), method.size());
    if (method[0] != 0x05 || method[1] != 0x00) throw common::Error(std::string(msg::socks_no_auth_rejected));

    if (host.size() > socks_max_host) throw common::Error(std::string(msg::socks_host_too_long));
    std::vector<std::uint8_t> request{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xff));
    co_await write_all(sock, asio::buffer(request));

    std::array<std::uint8_t, 4> reply{};
    co_await read_exact(sock, reply.data(), reply.size());
    if (reply[0] != 0x05 || reply[1] != 0x00) throw common::Error(fmt_msg(msg::socks_connect_failed, reply[1]));
    std::size_t rest = 0;
    switch (reply[3]) {
        case 1: rest = 6; break;
        case 4: rest = 18; break;
        case 3: {
            std::uint8_t len = 0;
            co_await read_exact(sock, &len, 1);
            rest = std::size_t{len} + 2;
            break;
        }
        default: throw common::Error(fmt_msg(msg::socks_bad_atyp, reply[3]));
    }
    std::array<std::uint8_t, 257> discard{};
    co_await read_exact(sock, discard.data(), rest);
    co_return sock;
}

using ProxyStep = asio::awaitable<tcp::socket> (*)(std::string, std::uint16_t, std::string, std::uint16_t);

// Runs one proxy exchange under the handshake limit; the timer's win drops the exchange
// and with it every socket it had opened.
asio::awaitable<tcp::socket> with_handshake_limit(ProxyStep step, std::string_view timeout_format, std::string rest,
                                                  std::uint16_t default_port, std::string host, std::uint16_t port) {
    co_return co_await common::with_deadline(
        step(std::move(rest), default_port, std::move(host), port), proxy_handshake_timeout,
        fmt_msg(timeout_format, std::chrono::duration_cast<std::chrono::seconds>(proxy_handshake_timeout).count()));
}

}  // namespace

std::vector<tcp::endpoint> order_resolved_addresses(std::vector<tcp::endpoint> in) {
    std::stable_partition(in.begin(), in.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
    in.erase(std::unique(in.begin(), in.end()), in.end());
    return in;
}

asio::awaitable<tcp::socket> connect_target_addresses(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> addresses;
    boost::system::error_code parse_ec;
    auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        addresses.emplace_back(literal, port);
    } else {
        // The resolver runs the lookup on its own thread, off the I/O threads.
        tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), common::use_tuple);
        if (ec) common::throw_with_cause(fmt_msg(msg::resolve_failed, host, port), common::io_error_text(ec));
        for (const auto& entry : results) addresses.push_back(entry.endpoint());
    }
    addresses = order_resolved_addresses(std::move(addresses));
    if (addresses.empty()) throw common::Error(fmt_msg(msg::no_resolved_addresses, host, port));

    std::string attempts;
    for (const auto& ep : addresses) {
        tcp::socket sock(ex);
        auto failure = co_await try_connect(sock, ep);
        if (!failure) {
            boost::system::error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            co_return sock;
        }
        if (!attempts.empty()) attempts += "; ";
        attempts += *failure;
    }
    throw common::Error(fmt_msg(msg::connect_failed, host, port, attempts));
}

asio::awaitable<tcp::socket> connect_egress(std::string host, std::uint16_t port,
                                            std::optional<std::string> egress_proxy) {
    // The near side checked it too, but a peer of another build may not have.
    common::check_destination_name(host);
    if (!egress_proxy) co_return co_await connect_target_addresses(std::move(host), port);
    const auto* scheme = find_egress_proxy_scheme(*egress_proxy);
    if (!scheme) throw common::Error(fmt_msg(msg::unsupported_scheme, displayable_proxy_url(*egress_proxy)));
    auto rest = egress_proxy->substr(scheme->prefix.size());
    bool http = scheme->kind == EgressProxyKind::Http;
    co_return co_await with_handshake_limit(http ? &connect_through_http : &connect_through_socks5,
                                            http ? msg::http_timeout : msg::socks_timeout, std::move(rest),
                                            scheme->default_port, std::move(host), port);
}

}  // namespace kestovarn::remote
