// A test peer of the serve loop: the far side runs serve_remote_frames on one end of a
// loopback TCP pair, the test writes and reads frames on the other end.
#pragma once

#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/frame.hpp"
#include "remote/serve_loop.hpp"
#include "support.hpp"
#include "transport/frame_io.hpp"
#include "transport/tcp.hpp"

namespace kestovarn::remote::test {

namespace p = protocol;

inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopback_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    auto server = co_await acceptor.async_accept(asio::make_strand(ioc), asio::use_awaitable);
    co_return std::make_pair(std::move(client), std::move(server));
}

inline asio::awaitable<std::optional<p::PeerFrame>> read_with_limit(transport::FrameReader& reader,
                                                                     transport::PeerStream& stream,
                                                                     std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (reader.read(stream) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) throw std::runtime_error("no frame within the limit");
    co_return std::get<0>(std::move(r));
}

// Runs inside one test coroutine: every operation starts from its executor.
class FrameClient {
public:
    // Starts the serve loop on the far end; `served` completes with its result.
    static asio::awaitable<FrameClient> start(std::optional<std::string> default_proxy = std::nullopt) {
        auto [client, server] = co_await loopback_pair();
        auto ex = server.get_executor();
        FrameClient out(transport::make_tcp_peer_stream(std::move(client)));
        out.served = asio::co_spawn(ex, serve_remote_frames(transport::make_tcp_peer_stream(std::move(server)),
                                                            std::move(default_proxy)),
                                    asio::use_future);
        co_return out;
    }

    // g++ 12 copies a braced aggregate argument of a co_await'ed call bitwise: build
    // frames with the factories below, not `send(p::Close{...})`.
    asio::awaitable<void> send(p::PeerFrame frame) { co_await transport::write_frame(frame, stream, scratch_); }

    asio::awaitable<void> send_raw(std::string bytes) {
        co_await transport::write_all(stream, asio::buffer(bytes));
    }

    // The next frame; nullopt when the far side closed the link.
    asio::awaitable<std::optional<p::PeerFrame>> next(std::chrono::seconds limit = 20s) {
        co_return co_await read_with_limit(reader_, stream, limit);
    }

    template <class T>
    asio::awaitable<T> expect(std::chrono::seconds limit = 20s) {
        auto frame = co_await next(limit);
        if (!frame) throw std::runtime_error("link ended");
        if (auto* t = std::get_if<T>(&*frame)) co_return std::move(*t);
        throw std::runtime_error("unexpected frame kind " + std::to_string(frame->index() + 1));
    }

    // Data frames of stream `id` concatenated until its Close; returns data and reason.
    asio::awaitable<std::pair<std::string, std::string>> collect_until_close(std::uint32_t id) {
        std::string data;
        for (;;) {
            auto frame = co_await next();
            if (!frame) throw std::runtime_error("link ended");
            if (auto* d = std::get_if<p::Data>(&*frame); d && d->id == id) data += d->data.text();
            if (auto* c = std::get_if<p::Close>(&*frame); c && c->id == id) co_return std::make_pair(data, c->reason);
        }
    }

    transport::PeerStream stream;
    std::future<void> served;

private:
    explicit FrameClient(transport::PeerStream s) : stream(std::move(s)) {}
    transport::FrameReader reader_;
    transport::FrameWriteScratch scratch_;
};

inline p::PeerFrame data_frame(std::uint32_t id, std::string_view text) {
    return p::Data{id, p::SharedBytes::copy_of(text)};
}
inline p::PeerFrame open_tcp(std::uint32_t id, std::string host, std::uint16_t port,
                             std::optional<std::string> proxy = std::nullopt) {
    return p::OpenTcp{id, std::move(host), port, std::move(proxy)};
}
inline p::PeerFrame open_result(std::uint32_t id, bool ok, std::string message) {
    return p::OpenResult{id, ok, std::move(message)};
}
inline p::PeerFrame close_frame(std::uint32_t id, std::string reason) { return p::Close{id, std::move(reason)}; }
inline p::PeerFrame log_frame(std::string text) { return p::Log{std::move(text)}; }
inline p::PeerFrame udp_frame(std::uint32_t id, std::string host, std::uint16_t port, std::string_view data) {
    return p::UdpDatagram{id, std::move(host), port, std::vector<std::uint8_t>(data.begin(), data.end())};
}
inline p::PeerFrame data_of(std::uint32_t id, p::SharedBytes bytes) { return p::Data{id, std::move(bytes)}; }

}  // namespace kestovarn::remote::test
