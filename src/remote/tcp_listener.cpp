#include "remote/tcp_listener.hpp"

#include <array>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "protocol/handshake.hpp"
#include "remote/egress.hpp"
#include "remote/link.hpp"
#include "remote/messages.hpp"
#include "remote/serve_loop.hpp"
#include "transport/handshake_io.hpp"
#include "transport/io_error.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::remote {

namespace {

namespace asio = boost::asio;
namespace p = protocol;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view label_read_hello = "read peer hello";
constexpr std::string_view label_write_welcome = "write peer welcome";

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = common::logger("kestovarn::remote");
    return logger;
}

// The failure text of the preamble check, or empty when the token matched. Never
// throws, so the race against the time limit ends with it.
asio::awaitable<std::string> check_preamble(tcp::socket& socket, const std::string& token) {
    std::array<std::uint8_t, 2> length{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), tuple_awaitable);
    if (ec) co_return ec == asio::error::eof ? std::string("early eof") : transport::io_error_text(ec);
    std::vector<std::uint8_t> received(std::size_t{length[0]} << 8 | length[1]);
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(received), tuple_awaitable);
    if (ec2) co_return ec2 == asio::error::eof ? std::string("early eof") : transport::io_error_text(ec2);
    if (!p::tokens_equal(received, token)) co_return std::string(msg::invalid_token);
    co_return std::string();
}

asio::awaitable<std::string> authenticate(tcp::socket& socket, const std::string& token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, token_preamble_timeout);
    auto result = co_await (check_preamble(socket, token) || timer.async_wait(tuple_awaitable));
    if (result.index() == 1)
        co_return fmt::format(fmt::runtime(msg::auth_timeout),
                              std::chrono::duration_cast<std::chrono::seconds>(token_preamble_timeout).count());
    co_return std::get<0>(std::move(result));
}

// The accepting side of the handshake; throws the read/write errors or the refusal.
asio::awaitable<p::PeerHello> accept_handshake(transport::PeerStream& stream) {
    auto hello = co_await transport::read_peer_hello(stream, label_read_hello);
    auto answer = p::choose_peer_protocol(hello, p::plain_tcp_accepting_set);
    auto welcome = p::make_local_welcome(std::string(msg::server_node), answer.accepted, answer.message);
    co_await transport::write_peer_welcome(stream, label_write_welcome, welcome);
    if (!answer.accepted) throw common::Error(fmt::format(fmt::runtime(msg::handshake_rejected), answer.message));
    co_return hello;
}

std::string protocol_list(const std::vector<p::TransportProtocol>& protocols) {
    std::vector<std::string_view> names;
    for (auto proto : protocols) names.push_back(p::to_string(proto));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

asio::awaitable<void> serve_remote_tcp_connection(tcp::socket socket, tcp::endpoint peer, std::string token) {
    auto peer_text = common::endpoint_text(peer);
    if (auto failure = co_await authenticate(socket, token); !failure.empty()) {
        log()->warn("{} peer={} error={}", msg::auth_failed, peer_text, failure);
        co_return;
    }

    auto stream = transport::make_tcp_peer_stream(std::move(socket));
    std::optional<p::PeerHello> hello;
    try {
        hello = co_await accept_handshake(stream);
    } catch (const std::exception& e) {
        log()->warn("{} peer={} error={}", msg::handshake_failed, peer_text, common::error_line(e));
        co_return;
    }
    log()->info("{} peer={} remote_node={} protocols={}", msg::handshake_completed, peer_text, hello->node,
                protocol_list(hello->protocols));

    try {
        co_await serve_remote_frames(std::move(stream), std::nullopt);
    } catch (const std::exception& e) {
        log()->warn("{} peer={} error={}", msg::transport_failed, peer_text, common::error_line(e));
    }
}

asio::awaitable<void> run_remote_tcp_listener(tcp::endpoint address, std::optional<std::string> token) {
    if (!token) throw common::Error(std::string(msg::token_required));
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) transport::throw_io_error(ec);

    if (token->empty() && !address.address().is_loopback()) log()->warn("{} addr={}", msg::empty_token_warning, common::endpoint_text(address));
    log()->info("{} addr={}", msg::listening, common::endpoint_text(address));

    for (;;) {
        tcp::endpoint peer;
        auto [accept_ec, socket] = co_await acceptor.async_accept(new_task_strand(ex), peer, tuple_awaitable);
        if (accept_ec) transport::throw_io_error(accept_ec);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(socket.get_executor(), serve_remote_tcp_connection(std::move(socket), peer, *token),
                       asio::detached);
    }
}

}  // namespace kestovarn::remote
