#include "remote/tcp_listener.hpp"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "protocol/handshake.hpp"
#include "remote/egress.hpp"
#include "remote/link.hpp"
#include "remote/messages.hpp"
#include "remote/serve_loop.hpp"
#include "transport/handshake_io.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::remote {

namespace {

namespace asio = boost::asio;
namespace p = protocol;
using asio::ip::tcp;

const auto& log() { return common::logger_once<"kestovarn::remote">(); }

std::string protocol_list(const std::vector<p::TransportProtocol>& protocols) {
    std::vector<std::string_view> names;
    for (auto proto : protocols) names.push_back(p::to_string(proto));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

asio::awaitable<std::optional<std::string>> fixed_token(std::string token) { co_return token; }

asio::awaitable<void> serve_link(transport::PeerLink link, tcp::endpoint peer) {
    try {
        co_await serve_remote_frames(std::move(link.stream), std::nullopt);
    } catch (const std::exception& e) {
        log()->warn("{} peer={} error={}", msg::transport_failed, common::endpoint_text(peer), common::error_line(e));
    }
}

asio::awaitable<void> never() {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

std::shared_ptr<const transport::HandshakeServer> helper_handshake(std::string token) {
    auto server = std::make_shared<transport::HandshakeServer>();
    server->node = std::string(msg::server_node);
    server->token = [token = std::move(token)] { return fixed_token(token); };
    server->serve = [](transport::PeerLink link, tcp::endpoint peer) { return serve_link(std::move(link), peer); };
    server->token_label = std::string(msg::auth_step);
    server->on_failure = [](transport::HandshakeStep step, const tcp::endpoint& peer, const std::exception& e) {
        const auto event = step == transport::HandshakeStep::Token ? msg::auth_failed : msg::handshake_failed;
        log()->warn("{} peer={} error={}", event, common::endpoint_text(peer), common::error_line(e));
    };
    server->on_accepted = [](const tcp::endpoint& peer, const p::PeerHello& hello) {
        log()->info("{} peer={} remote_node={} protocols={}", msg::handshake_completed, common::endpoint_text(peer),
                    hello.node, protocol_list(hello.protocols));
    };
    return server;
}

}  // namespace

asio::awaitable<void> run_remote_tcp_listener(tcp::endpoint address, std::optional<std::string> token) {
    if (!token) throw common::Error(std::string(msg::token_required));
    auto acceptor = transport::open_acceptor(co_await asio::this_coro::executor, address);

    if (token->empty() && !address.address().is_loopback())
        log()->warn("{} addr={}", msg::empty_token_warning, common::endpoint_text(address));
    log()->info("{} addr={}", msg::listening, common::endpoint_text(address));

    // The helper runs until its process ends: nothing asks this listener to stop.
    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    transport::TcpListenerContext context{helper_handshake(std::move(*token)), &never};
    co_await transport::serve_tcp_transport_listener(acceptor, std::move(context));
}

}  // namespace kestovarn::remote
