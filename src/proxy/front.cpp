#include "proxy/front.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "proxy/controller_state.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::proxy {
namespace {

using asio::ip::tcp;
using common::Error;

asio::awaitable<std::uint8_t> read_byte(tcp::socket& client) {
    std::uint8_t b = 0;
    co_await asio::async_read(client, asio::buffer(&b, 1), asio::use_awaitable);
    co_return b;
}

// Longest greeting (version, count, 255 methods) and request (a 255-byte name).
constexpr std::size_t socks5_greeting_max = 2 + 255;
constexpr std::size_t socks5_request_max = 5 + 255 + 2;

// What the client has sent and nothing has taken yet, up to `into.size()`, without
// taking it or waiting: 0 when nothing is there (or at its end, or on an error, which
// the reads that follow then meet). Looking first lets a message that has arrived
// whole be taken with one read instead of one per field.
std::size_t peek_now(tcp::socket& client, std::span<std::uint8_t> into) {
    const ssize_t n = ::recv(client.native_handle(), into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Takes `size` bytes that peek_now has seen; they are in the socket already, so the
// read neither waits nor comes up short.
void take_seen(tcp::socket& client, std::size_t size) {
    std::array<std::uint8_t, socks5_request_max> sink;
    std::size_t taken = 0;
    while (taken < size) {
        const ssize_t n = ::recv(client.native_handle(), sink.data(), std::min(sink.size(), size - taken), MSG_DONTWAIT);
        if (n == 0) common::throw_io_error(asio::error::eof);
        if (n < 0) common::throw_io_error(boost::system::error_code(errno, boost::system::system_category()));
        taken += static_cast<std::size_t>(n);
    }
}

asio::awaitable<void> serve_udp_association(tcp::socket client, tcp::endpoint peer,
                                            std::shared_ptr<ControllerState> state) {
    co_await run_socks5_udp_association(client, peer, std::move(state));
}

asio::awaitable<void> read_socks5_greeting(tcp::socket& client) {
    std::array<std::uint8_t, socks5_greeting_max> seen;
    std::size_t size = 0;
    const std::size_t have = peek_now(client, seen);
    if (have >= 2 && have >= 2 + std::size_t{seen[1]}) size = 2 + seen[1];
    std::span<const std::uint8_t> methods;
    std::vector<std::uint8_t> read_methods;
    if (size > 0) {
        check_socks5_greeting_version(seen[0]);
        take_seen(client, size);
        methods = std::span<const std::uint8_t>(seen).subspan(2, seen[1]);
    } else {
        check_socks5_greeting_version(co_await read_byte(client));
        read_methods.resize(co_await read_byte(client));
        co_await asio::async_read(client, asio::buffer(read_methods), asio::use_awaitable);
        methods = read_methods;
    }
    const bool no_auth = socks5_offers_no_auth(methods);
    const std::uint8_t choice[2] = {socks_version, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);
    if (!no_auth) throw Error("SOCKS client did not offer no-auth method");
}

asio::awaitable<SocksRequest> read_socks5_request(tcp::socket& client) {
    std::array<std::uint8_t, socks5_request_max> seen;
    const std::size_t have = peek_now(client, seen);
    if (have > 0) {
        // The whole request is usually there already: parsed from what is seen, then
        // taken with one read. Bytes the reader has looked at are taken before an
        // error, as the byte-wise reads below would have.
        std::size_t looked = 0;
        try {
            for (;;) {
                auto step = Socks5RequestReader::next(std::span<const std::uint8_t>(seen.data(), looked));
                if (auto* req = std::get_if<SocksRequest>(&step)) {
                    take_seen(client, looked);
                    co_return std::move(*req);
                }
                const std::size_t next = std::get<std::size_t>(step);
                if (next > have) break;
                looked = next;
            }
        } catch (...) {
            take_seen(client, looked);
            throw;
        }
    }
    std::vector<std::uint8_t> got;
    for (;;) {
        auto step = Socks5RequestReader::next(got);
        if (auto* req = std::get_if<SocksRequest>(&step)) co_return std::move(*req);
        const std::size_t old = got.size();
        got.resize(std::get<std::size_t>(step));
        co_await asio::async_read(client, asio::buffer(got.data() + old, got.size() - old), asio::use_awaitable);
    }
}

asio::awaitable<ClientConnect> read_http_proxy_request(tcp::socket& client) {
    std::vector<std::uint8_t> buffer;
    std::uint8_t scratch[http_request_read_size];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch), common::use_tuple);
        if (ec == asio::error::eof || (!ec && n == 0)) throw Error(std::string(msg_http_closed_before_headers));
        if (ec) common::throw_io_error(ec);
        buffer.insert(buffer.end(), scratch, scratch + n);
        if (buffer.size() < 4) continue;
        if (const auto end = find_head_end(buffer)) co_return parse_http_proxy_request(buffer, *end);
        if (buffer.size() > http_head_limit) throw Error("HTTP proxy request headers too large");
    }
}

// The answer to a request that could not be read. The client may have gone already, so
// a failed write is not reported: the request's own error is what matters.
asio::awaitable<void> answer_bad_request(tcp::socket& client) {
    try {
        co_await write_http_proxy_response(client, 400, "Bad Request");
    } catch (const std::exception&) {
    }
}

asio::awaitable<ClientConnect> read_http_client(tcp::socket& client) {
    std::exception_ptr failure;
    try {
        co_return co_await read_http_proxy_request(client);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await answer_bad_request(client);
    std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<ClientAsk> read_client_ask(tcp::socket& client) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    // Peeked, not taken: the SOCKS5 greeting and the HTTP head readers start at byte 0.
    std::uint8_t first = 0;
    auto [ec, n] = co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                 common::use_tuple);
    // Gone before its first byte. Nothing may read after a receive that saw the end: the
    // reactor would wait for a readiness that never comes again, holding the socket.
    if (ec == asio::error::eof || (!ec && n == 0)) co_return ClientGone{};
    if (ec) common::throw_io_error(ec);
    if (first != socks_version) co_return co_await read_http_client(client);
    co_await read_socks5_greeting(client);
    auto req = co_await read_socks5_request(client);
    if (req.command != SocksCommand::Connect) co_return SocksOtherCommand{req.command};
    std::exception_ptr bad_name;
    try {
        common::check_destination_name(req.host);
    } catch (...) {
        bad_name = std::current_exception();
    }
    if (bad_name) {
        co_await write_socks5_reply(client, socks_reply_general_failure);
        std::rethrow_exception(bad_name);
    }
    ClientConnect connect{std::move(req.host), req.port, {}, ReplyStyle::Socks5, false};
    co_return connect;
}

asio::awaitable<ClientConnect> read_client_connect(tcp::socket& client, std::string_view only_connect,
                                                   std::optional<FixedTarget> fixed_target) {
    if (fixed_target) {
        boost::system::error_code ignored;
        client.set_option(tcp::no_delay(true), ignored);
        ClientConnect raw{std::move(fixed_target->host), fixed_target->port, {}, ReplyStyle::None, false};
        co_return raw;
    }
    auto ask = co_await read_client_ask(client);
    if (auto* connect = std::get_if<ClientConnect>(&ask)) co_return std::move(*connect);
    if (std::holds_alternative<ClientGone>(ask)) throw Error(std::string(msg_client_gone));
    co_await write_socks5_reply(client, socks_reply_command_not_supported);
    throw Error(std::string(only_connect));
}

TunnelRequest tunnel_request(tcp::socket client, tcp::endpoint peer, ClientConnect connect,
                             std::shared_ptr<ControllerState> state) {
    return TunnelRequest{std::move(client), peer, std::move(connect.host), connect.port,
                         std::move(connect.initial_bytes), std::move(state), connect.reply_style, connect.http_forward};
}

asio::awaitable<void> serve_proxy_client(tcp::socket client, tcp::endpoint peer, std::shared_ptr<ControllerState> state) {
    auto ask = co_await read_client_ask(client);
    if (auto* connect = std::get_if<ClientConnect>(&ask)) {
        auto request = tunnel_request(std::move(client), peer, std::move(*connect), std::move(state));
        co_await connect_via_bridge(std::move(request));
        co_return;
    }
    if (std::holds_alternative<ClientGone>(ask)) {
        // A client that sent nothing is taken for an HTTP client that closed before its head.
        co_await answer_bad_request(client);
        throw Error(std::string(msg_http_closed_before_headers));
    }
    if (std::get<SocksOtherCommand>(ask).command == SocksCommand::Bind) {
        co_await write_socks5_reply(client, socks_reply_command_not_supported);
        throw Error(std::string(msg_bind_unsupported));
    }
    // A lasting association runs on the next worker in turn, not the listener's.
    auto ex = common::spread_strand(co_await asio::this_coro::executor);
    auto moved = transport::move_socket_to(client, ex);
    co_await asio::co_spawn(ex, serve_udp_association(std::move(moved), peer, std::move(state)), asio::use_awaitable);
}

}  // namespace kestovarn::proxy
