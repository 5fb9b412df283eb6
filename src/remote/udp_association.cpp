#include "remote/udp_association.hpp"

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "common/workers.hpp"
#include "remote/egress.hpp"
#include "remote/messages.hpp"

namespace kestovarn::remote {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
namespace p = protocol;

const auto& log() { return common::logger_once<"kestovarn::remote">(); }

// Socket to link. Throws on a receive error: under `||` a failed side does not end
// the race, so the association goes on sending while nothing comes back.
asio::awaitable<void> remote_udp_to_frames_task(udp::socket& socket, FrameSender frames, std::uint32_t id) {
    std::vector<std::uint8_t> buffer(udp_reply_buffer);
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, common::use_tuple);
        if (ec) common::throw_io_error(ec);
        p::PeerFrame reply = p::UdpDatagram{
            id, sender.address().to_string(), sender.port(),
            std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
        co_await frames.send(std::move(reply));
    }
}

// The destination's first address: an IP literal as it is, a name through the resolver.
asio::awaitable<udp::endpoint> resolve_destination(const std::string& host, std::uint16_t port) {
    common::check_destination_name(host);  // a NUL would cut the name short for the parser
    boost::system::error_code parse_ec;
    auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) co_return udp::endpoint(literal, port);
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), common::use_tuple);
    if (ec) throw common::Error(common::io_error_text(ec));
    if (results.empty()) throw common::Error(std::string(msg::udp_no_addresses));
    co_return results.begin()->endpoint();
}

// Datagram channel to socket, until the channel ends.
asio::awaitable<void> send_datagrams(udp::socket& socket, Receiver<OutboundDatagram> datagrams) {
    while (auto datagram = co_await datagrams.receive()) {
        std::string failure;
        try {
            auto to = co_await resolve_destination(datagram->host, datagram->port);
            auto [ec, n] = co_await socket.async_send_to(asio::buffer(datagram->data), to, common::use_tuple);
            if (ec) failure = common::io_error_text(ec);
        } catch (const std::exception& e) {
            failure = common::error_line(e);
        }
        if (!failure.empty()) log()->warn("{} error={}", msg::udp_send_failed, failure);
    }
}

asio::awaitable<void> run_remote_udp_association(std::uint32_t id, FrameSender frames,
                                                 Receiver<OutboundDatagram> datagrams) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) {
        p::PeerFrame close = p::Close{id, fmt::format(fmt::runtime(msg::udp_bind_failed), common::io_error_text(ec))};
        co_await frames.send(std::move(close));
        co_return;
    }
    try {
        co_await (send_datagrams(socket, std::move(datagrams)) || remote_udp_to_frames_task(socket, frames, id));
    } catch (const boost::system::system_error&) {
        // Only when both sides failed, which the sending side never does; nothing to report.
    }
}

}  // namespace

void spawn_remote_udp_association(const asio::any_io_executor& ex, std::uint32_t id, FrameSender frames,
                                  Receiver<OutboundDatagram> datagrams) {
    asio::co_spawn(common::sibling_strand(ex), run_remote_udp_association(id, std::move(frames), std::move(datagrams)),
                   asio::detached);
}

}  // namespace kestovarn::remote
