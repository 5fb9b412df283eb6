// A small far side for the route tests: serves OpenTcp, Data (an empty one ends the
// destination's receiving side), Close and UdpDatagram frames on one link, so the
// local side is tested against the peer protocol on its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/channel.hpp"
#include "protocol/frame.hpp"
#include "transport/frame_io.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::proxy::test {

namespace far {

namespace asio = boost::asio;
using common::BoundedQueue;
using asio::ip::tcp;
using asio::ip::udp;
using protocol::PeerFrame;

struct Link {
    Link() : out(256) {}
    BoundedQueue<PeerFrame> out;
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<BoundedQueue<protocol::SharedBytes>>> streams;
    std::map<std::uint32_t, std::shared_ptr<udp::socket>> datagrams;

    void send(PeerFrame frame) { out.try_push(std::move(frame)); }
};

inline asio::awaitable<void> writer(transport::PeerStream& stream, Link& link) {
    transport::FrameWriteScratch scratch;
    while (auto frame = co_await link.out.pop()) {
        co_await transport::write_frame(*frame, stream, scratch);
        co_await stream.flush();
    }
}

inline asio::awaitable<void> dest_to_link(std::shared_ptr<tcp::socket> dest, std::shared_ptr<Link> link,
                                          std::uint32_t id) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto [ec, n] = co_await dest->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        PeerFrame data = protocol::Data{id, protocol::SharedBytes::copy_of(std::span(buf.data(), n))};
        co_await link->out.push(std::move(data));
    }
    PeerFrame close = protocol::Close{id, "destination closed"};
    co_await link->out.push(std::move(close));
}

inline asio::awaitable<void> link_to_dest(std::shared_ptr<tcp::socket> dest,
                                          std::shared_ptr<BoundedQueue<protocol::SharedBytes>> inbound) {
    while (auto chunk = co_await inbound->pop()) {
        boost::system::error_code ec;
        if (chunk->empty()) {
            dest->shutdown(tcp::socket::shutdown_send, ec);
            continue;
        }
        co_await asio::async_write(*dest, asio::buffer(chunk->data(), chunk->size()), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec;
    dest->close(ec);
}

inline asio::awaitable<void> open_stream(std::shared_ptr<Link> link, std::uint32_t id, std::string host,
                                         std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto dest = std::make_shared<tcp::socket>(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = rec;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(*dest, results, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        PeerFrame refused = protocol::OpenResult{id, false, "connect failed: " + ec.message()};
        co_await link->out.push(std::move(refused));
        co_return;
    }
    auto inbound = std::make_shared<BoundedQueue<protocol::SharedBytes>>(64);
    {
        std::lock_guard lock(link->mutex);
        link->streams[id] = inbound;
    }
    PeerFrame ok = protocol::OpenResult{id, true, ""};
    co_await link->out.push(std::move(ok));
    asio::co_spawn(ex, link_to_dest(dest, inbound), asio::detached);
    co_await dest_to_link(dest, link, id);
}

inline asio::awaitable<void> udp_replies(std::shared_ptr<udp::socket> socket, std::shared_ptr<Link> link,
                                         std::uint32_t id) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        PeerFrame reply = protocol::UdpDatagram{id, from.address().to_string(), from.port(),
                                                std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
        co_await link->out.push(std::move(reply));
    }
}

inline asio::awaitable<void> reader(transport::PeerStream& stream, std::shared_ptr<Link> link) {
    auto ex = co_await asio::this_coro::executor;
    transport::FrameReader frames;
    while (auto frame = co_await frames.read(stream)) {
        if (auto* open = std::get_if<protocol::OpenTcp>(&*frame)) {
            asio::co_spawn(ex, open_stream(link, open->id, open->host, open->port), asio::detached);
        } else if (auto* data = std::get_if<protocol::Data>(&*frame)) {
            std::shared_ptr<BoundedQueue<protocol::SharedBytes>> q;
            {
                std::lock_guard lock(link->mutex);
                if (auto it = link->streams.find(data->id); it != link->streams.end()) q = it->second;
            }
            protocol::SharedBytes chunk = std::move(data->data);
            if (q) co_await q->push(std::move(chunk));
        } else if (auto* close = std::get_if<protocol::Close>(&*frame)) {
            std::lock_guard lock(link->mutex);
            if (auto it = link->streams.find(close->id); it != link->streams.end()) {
                it->second->close_senders();
                link->streams.erase(it);
            }
            if (auto it = link->datagrams.find(close->id); it != link->datagrams.end()) {
                boost::system::error_code ec;
                it->second->close(ec);
                link->datagrams.erase(it);
            }
        } else if (auto* dgram = std::get_if<protocol::UdpDatagram>(&*frame)) {
            std::shared_ptr<udp::socket> socket;
            {
                std::lock_guard lock(link->mutex);
                auto& s = link->datagrams[dgram->id];
                if (!s) {
                    s = std::make_shared<udp::socket>(ex, udp::endpoint(udp::v4(), 0));
                    asio::co_spawn(ex, udp_replies(s, link, dgram->id), asio::detached);
                }
                socket = s;
            }
            const udp::endpoint to(asio::ip::make_address(dgram->host), dgram->port);
            co_await socket->async_send_to(asio::buffer(dgram->data), to, asio::as_tuple(asio::use_awaitable));
        }
    }
}

}  // namespace far

// Serves one handshaken link until it ends.
inline boost::asio::awaitable<void> serve_test_far_side(transport::PeerStream stream) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto link = std::make_shared<far::Link>();
    try {
        co_await (far::reader(stream, link) || far::writer(stream, *link));
    } catch (const std::exception&) {
    }
    std::lock_guard lock(link->mutex);
    for (auto& [id, q] : link->streams) q->close_senders();
    for (auto& [id, s] : link->datagrams) {
        boost::system::error_code ec;
        s->close(ec);
    }
}

}  // namespace kestovarn::proxy::test
