// SOCKS5 UDP ASSOCIATE over a framed bridge: one relay socket per association, one
// UdpDatagram frame per datagram each way, until the client's TCP connection ends.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/use_tuple.hpp"
#include "proxy/bridge.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/front.hpp"

namespace kestovarn::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

const auto& log() { return common::logger_once<"kestovarn::socks::udp">(); }

struct Association {
    udp::socket socket;
    asio::ip::address client_ip;
    udp::endpoint reply_to;  // latest source of an accepted datagram
    std::shared_ptr<RemoteBridge> bridge;
    std::uint32_t id = 0;
};

asio::awaitable<void> park() {
    asio::steady_timer parked(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await parked.async_wait(common::use_tuple);
}

// Client datagrams to the bridge. A malformed or fragmented datagram is dropped
// (RFC 1928) and the relay goes on; only a closed bridge queue stops it.
asio::awaitable<void> relay_udp_client_to_bridge(Association& a) {
    std::vector<std::uint8_t> buffer(udp_datagram_buffer);
    for (;;) {
        udp::endpoint source;
        const std::size_t n =
            co_await a.socket.async_receive_from(asio::buffer(buffer), source, asio::use_awaitable);
        if (source.address() != a.client_ip) continue;
        a.reply_to = source;
        SocksUdpPacket packet;
        try {
            packet = parse_socks5_udp_packet({buffer.data(), n});
        } catch (const common::Error& e) {
            log()->debug("dropped SOCKS UDP datagram id={} error={}", a.id, e.what());
            continue;
        }
        protocol::PeerFrame frame = protocol::UdpDatagram{
            a.id, std::move(packet.host), packet.port,
            std::vector<std::uint8_t>(packet.payload.begin(), packet.payload.end())};
        if (co_await a.bridge->frame_tx.push(std::move(frame)) != SendResult::Sent)
            throw common::Error("failed to send UDP packet to remote bridge");
    }
}

asio::awaitable<void> relay_udp_bridge_to_client(Association& a, UdpQueue& inbound) {
    std::vector<std::uint8_t> out;
    while (auto dgram = co_await inbound.pop()) {
        encode_socks5_udp_packet(dgram->host, dgram->port, dgram->payload, out);
        co_await a.socket.async_send_to(asio::buffer(out), a.reply_to, asio::use_awaitable);
    }
}

// A direction that ends (or fails) leaves the other one working until the TCP end.
template <class Direction>
asio::awaitable<void> keep_alive_after(Direction direction, std::string_view name, std::uint32_t id) {
    try {
        co_await std::move(direction);
    } catch (const std::exception& e) {
        log()->debug("{} UDP relay ended id={} error={}", name, id, common::error_line(e));
    }
    co_await park();
}

asio::awaitable<void> wait_tcp_end(tcp::socket& client) {
    std::uint8_t byte;
    co_await client.async_read_some(asio::buffer(&byte, 1), common::use_tuple);
}

}  // namespace

asio::awaitable<void> run_socks5_udp_association(tcp::socket& client, tcp::endpoint peer,
                                                 std::shared_ptr<ControllerState> state) {
    auto ex = co_await asio::this_coro::executor;
    auto chosen = co_await select_bridge_for_stream(state);

    auto local_ip = client.local_endpoint().address();
    if (local_ip.is_unspecified()) local_ip = asio::ip::make_address("127.0.0.1");
    Association a{udp::socket(ex, udp::endpoint(local_ip, 0)), peer.address(), udp::endpoint(peer.address(), peer.port()),
                  chosen.bridge, 0};
    const auto relay = a.socket.local_endpoint();
    SocksBound bound;
    bound.ipv6 = relay.address().is_v6();
    if (bound.ipv6) {
        const auto b = relay.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), bound.address.begin());
    } else {
        const auto b = relay.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bound.address.begin());
    }
    bound.port = relay.port();
    co_await write_socks5_reply(client, socks_reply_succeeded, bound);

    a.id = a.bridge->allocate_stream_id();
    auto inbound = std::make_shared<UdpQueue>(udp_queue_capacity);
    a.bridge->insert_udp(a.id, inbound);

    co_await (wait_tcp_end(client) ||
              keep_alive_after(relay_udp_client_to_bridge(a), "client-to-bridge", a.id) ||
              keep_alive_after(relay_udp_bridge_to_client(a, *inbound), "bridge-to-client", a.id));

    inbound->close_receiver();
    a.bridge->remove_udp(a.id);
    protocol::PeerFrame close = protocol::Close{a.id, std::string(msg_udp_close_reason)};
    co_await a.bridge->frame_tx.push(std::move(close));
}

}  // namespace kestovarn::proxy
