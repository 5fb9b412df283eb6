#include "proxy/front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "proxy/controller_state.hpp"

namespace kestovarn::proxy {
namespace {

using asio::ip::tcp;
using common::Error;

asio::awaitable<std::uint8_t> read_byte(tcp::socket& client) {
    std::uint8_t b = 0;
    co_await asio::async_read(client, asio::buffer(&b, 1), asio::use_awaitable);
    co_return b;
}

}  // namespace

asio::awaitable<void> read_socks5_greeting(tcp::socket& client) {
    check_socks5_greeting_version(co_await read_byte(client));
    std::vector<std::uint8_t> methods(co_await read_byte(client));
    co_await asio::async_read(client, asio::buffer(methods), asio::use_awaitable);
    const bool no_auth = socks5_offers_no_auth(methods);
    const std::uint8_t choice[2] = {socks_version, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);
    if (!no_auth) throw Error("SOCKS client did not offer no-auth method");
}

asio::awaitable<SocksRequest> read_socks5_request(tcp::socket& client) {
    std::vector<std::uint8_t> have;
    for (;;) {
        auto step = Socks5RequestReader::next(have);
        if (auto* req = std::get_if<SocksRequest>(&step)) co_return std::move(*req);
        const std::size_t old = have.size();
        have.resize(std::get<std::size_t>(step));
        co_await asio::async_read(client, asio::buffer(have.data() + old, have.size() - old), asio::use_awaitable);
    }
}

asio::awaitable<HttpProxyRequest> read_http_proxy_request(tcp::socket& client) {
    std::vector<std::uint8_t> buffer;
    std::uint8_t scratch[http_request_read_size];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) throw Error("HTTP proxy request closed before headers");
        if (ec) common::throw_io_error(ec);
        buffer.insert(buffer.end(), scratch, scratch + n);
        if (buffer.size() < 4) continue;
        if (const auto end = find_head_end(buffer)) co_return parse_http_proxy_request(buffer, *end);
        if (buffer.size() > http_head_limit) throw Error("HTTP proxy request headers too large");
    }
}

asio::awaitable<void> serve_http_proxy_client(tcp::socket client, tcp::endpoint peer, DataPlane plane) {
    std::exception_ptr failure;
    HttpProxyRequest req;
    try {
        req = co_await read_http_proxy_request(client);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await write_http_proxy_response(client, 400, "Bad Request");
        } catch (const std::exception&) {
            // the client may have gone; the request error is what matters
        }
        std::rethrow_exception(failure);
    }
    // Named, not a temporary: g++ 12 mishandles aggregate temporaries in a co_await.
    TunnelRequest request{std::move(client), peer, std::move(req.host), req.port, std::move(req.initial_bytes),
                          std::move(plane), req.reply_style, req.http_forward};
    co_await tunnel_connect(std::move(request));
}

asio::awaitable<void> serve_proxy_client(tcp::socket client, tcp::endpoint peer, std::shared_ptr<ControllerState> state) {
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    std::uint8_t first = 0;
    auto [ec, n] = co_await client.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return;  // gone before its first byte: nothing to answer
    if (ec) common::throw_io_error(ec);
    if (first != socks_version) {
        DataPlane plane{std::move(state)};
        co_await serve_http_proxy_client(std::move(client), peer, std::move(plane));
        co_return;
    }
    co_await read_socks5_greeting(client);
    auto req = co_await read_socks5_request(client);
    switch (req.command) {
        case SocksCommand::Connect:
        {
            TunnelRequest request{std::move(client), peer, std::move(req.host), req.port, {},
                                  DataPlane{std::move(state)}, ReplyStyle::Socks5, false};
            co_await tunnel_connect(std::move(request));
            co_return;
        }
        case SocksCommand::Bind:
            co_await write_socks5_reply(client, socks_reply_command_not_supported);
            throw Error("SOCKS BIND is not supported");
        case SocksCommand::UdpAssociate:
            co_await run_socks5_udp_association(client, peer, std::move(state));
            co_return;
    }
}

}  // namespace kestovarn::proxy
