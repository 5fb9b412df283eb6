// The byte relay of a quic-native flow on the node: the destination's TCP connection and the
// QUIC stream copied both ways with one buffer per direction, each direction ending with a
// half-close of the other side. Buffers are made as bytes pass, so an idle flow holds
// next to nothing. Internal to the quic-native sources (the proxy's side, which may move
// mid-flow, has its own in quic_flow.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/deadline.hpp"
#include "common/use_tuple.hpp"
#include "native/quic_flow.hpp"
#include "transport/io_error.hpp"

namespace kestovarn::native::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

// Left uninitialised: its pages become resident only as bytes land in them.
inline std::unique_ptr<std::uint8_t[]> copy_buffer(std::size_t size) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
}

// What a QUIC stream is first read into; the full buffer is made once bytes arrive.
inline constexpr std::size_t quic_first_read_size = 4096;

template <class Quic>
asio::awaitable<void> quic_write_all(Quic& quic, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const auto k = co_await quic.write_some(asio::buffer(data, n));
        if (k == 0) throw transport::IoError(asio::error::broken_pipe, "failed to write whole buffer");
        data += k;
        n -= k;
    }
}

// The node's side of a flow: the TCP side is the destination (its bytes are the flow's first
// bytes back), the QUIC side the proxy's client (its bytes restart the watch's window).
template <class Quic>
asio::awaitable<std::uint64_t> copy_tcp_to_quic(tcp::socket& from, Quic& to, FlowWatch& watch) {
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, common::use_tuple);
    if (wait_ec) throw transport::IoError(wait_ec);
    const auto buf = copy_buffer(quic_copy_buffer_size);
    std::uint64_t total = 0;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), quic_copy_buffer_size),
                                                     common::use_tuple);
        if (ec == asio::error::eof) {
            co_await to.shutdown_write();
            co_return total;
        }
        if (ec) throw transport::IoError(ec);
        watch.first_byte_seen.store(true);
        co_await quic_write_all(to, buf.get(), n);
        total += n;
    }
}

template <class Quic>
asio::awaitable<std::uint64_t> copy_quic_to_tcp(Quic& from, tcp::socket& to, FlowWatch& watch) {
    std::size_t size = quic_first_read_size;
    auto buf = copy_buffer(size);
    std::uint64_t total = 0;
    for (;;) {
        // 0 at the peer's FIN: a flow's usual end throws nothing.
        const std::size_t n = co_await from.read_some_or_end(asio::buffer(buf.get(), size));
        if (n == 0) {
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return total;
        }
        watch.note_activity();
        co_await asio::async_write(to, asio::buffer(buf.get(), n), asio::use_awaitable);
        total += n;
        if (size < quic_copy_buffer_size) {
            size = quic_copy_buffer_size;
            buf = copy_buffer(size);
        }
    }
}

// (tcp-to-quic, quic-to-tcp) byte counts; the first error of either direction.
template <class Quic>
asio::awaitable<std::tuple<std::uint64_t, std::uint64_t>> relay_tcp_quic(tcp::socket& tcp, Quic& quic, FlowWatch& watch) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_return co_await (copy_tcp_to_quic(tcp, quic, watch) && copy_quic_to_tcp(quic, tcp, watch));
    } catch (const asio::multiple_exceptions& e) {
        // Both directions failed: the first failure is the cause.
        std::rethrow_exception(e.first_exception());
    }
}

// The relay raced against the first-byte watch: how the relay ended, or nullopt when the
// watch fired first (the relay is cancelled then). The first to complete ends the race; the
// watch a finished relay cancels ends without an exception, so a flow's usual end throws
// nothing on its way out.
template <class Quic>
asio::awaitable<std::optional<common::Outcome<std::tuple<std::uint64_t, std::uint64_t>>>> relay_under_watch(
    tcp::socket& tcp, Quic& quic, std::shared_ptr<FlowWatch> watch, std::chrono::milliseconds timeout) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, relay_error, outcome, watch_error, fired] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, common::catch_outcome(relay_tcp_quic(tcp, quic, *watch)),
                           asio::deferred),
            asio::co_spawn(executor, watch_first_byte(watch, timeout), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && !watch_error && fired) co_return std::nullopt;
    if (relay_error) std::rethrow_exception(relay_error);
    co_return std::move(outcome);
}

}  // namespace kestovarn::native::detail
