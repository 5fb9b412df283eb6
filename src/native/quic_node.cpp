#include "native/quic_node.hpp"

#include "common/endpoint.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/gauge.hpp"
#include "common/logger_once.hpp"
#include "common/workers.hpp"
#include "native/quic_messages.hpp"
#include "native/quic_relay.hpp"
#include "native/quic_runtime.hpp"
#include "native/quic_wire.hpp"
#include "protocol/handshake.hpp"
#include "protocol/transport_protocol.hpp"
#include "remote/egress.hpp"
#include "transport/handshake_io.hpp"
#include "transport/quic/listener.hpp"
#include "transport/quic/messages.hpp"

namespace kestovarn::native {

namespace asio = boost::asio;
namespace tq = transport::quic;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon::quic_transport">(); }

std::string data_plane_label(protocol::TransportProtocol p) {
    switch (p) {
        case protocol::TransportProtocol::QuicNative: return "quic-native";
        case protocol::TransportProtocol::Quic: return "quic-framed";
        case protocol::TransportProtocol::SshNative: return "ssh-native";
        case protocol::TransportProtocol::TlsTcp: return "tls-kvn-framed";
        case protocol::TransportProtocol::Tcp: return "plain-kvn-framed";
        case protocol::TransportProtocol::SshDirect: return "ssh-direct-kvn";
        case protocol::TransportProtocol::SshExec: return "ssh-exec-kvn";
    }
    return "unknown";
}

// The QUIC side of a node flow, as the relay reads and writes it.
struct NodeQuic {
    tq::QuicBiStream& stream;
    asio::awaitable<std::size_t> read_some_or_end(asio::mutable_buffer b) { return stream.read_some_or_end(b); }
    asio::awaitable<std::size_t> write_some(asio::const_buffer b) {
        const asio::const_buffer one[1] = {b};
        co_return co_await stream.write_some(std::span<const asio::const_buffer>(one));
    }
    asio::awaitable<void> shutdown_write() { return stream.shutdown_write(); }
};

asio::awaitable<void> flow_steps(tq::QuicBiStream& stream, const std::string& route_id,
                                 const tq::udp::endpoint& peer, const QuicPeerService& service) {
    const auto peer_text = common::endpoint_text(peer);
    const auto t0 = std::chrono::steady_clock::now();
    QuicNativeFlowHeader header;
    try {
        header = co_await common::with_deadline(read_flow_header(stream), node_header_timeout_secs,
                                                           std::string(qmsg::node_header_timeout));
    } catch (...) {
        // A stream the node gives up on is reset, so the client never takes it for a clean end.
        stream.reset();
        throw;
    }
    log()->debug("node QUIC-native flow header read peer={} route_id={} stream_id={} header_read_latency_ms={}",
                 peer_text, header.route_id, header.stream_id, elapsed_ms(t0));
    if (header.route_id != route_id) {
        log()->debug(
            "node QUIC-native stream reset after route mismatch peer={} expected_route_id={} actual_route_id={} "
            "stream_id={}",
            peer_text, route_id, header.route_id, header.stream_id);
        stream.reset();
        throw common::Error(fmt::format(fmt::runtime(qmsg::node_route_mismatch), route_id, header.route_id));
    }
    tcp::socket egress(co_await asio::this_coro::executor);
    try {
        egress = co_await common::with_deadline(
            [](std::string host, std::uint16_t port, std::optional<std::string> proxy) -> asio::awaitable<tcp::socket> {
                try {
                    co_return co_await remote::connect_egress(host, port, std::move(proxy));
                } catch (...) {
                    common::rethrow_with_context(
                        fmt::format(fmt::runtime(qmsg::node_egress_failed), host, port));
                }
            }(header.host, header.port, header.egress_proxy),
            node_egress_timeout_secs, std::string(qmsg::node_egress_timeout));
    } catch (...) {
        const auto failure = std::current_exception();
        if (common::error_chain(failure).front() != qmsg::node_egress_timeout)
            log()->debug("node QUIC-native stream reset after egress open failure peer={} route_id={} stream_id={} "
                         "error={}",
                         peer_text, route_id, header.stream_id, common::error_line(failure));
        stream.reset();
        throw;
    }
    boost::system::error_code ignored;
    egress.set_option(tcp::no_delay(true), ignored);
    log()->info("node QUIC-native stream bridged peer={} route_id={} stream_id={} target={}:{}", peer_text, route_id,
                header.stream_id, header.host, header.port);

    auto watch = std::make_shared<FlowWatch>();
    NodeQuic quic{stream};
    auto result = co_await detail::relay_under_watch(egress, quic, watch, service.first_byte_timeout);
    if (!result) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(service.first_byte_timeout).count();
        log()->debug("node QUIC-native first byte timeout fired peer={} route_id={} stream_id={} timeout_secs={}",
                     peer_text, route_id, header.stream_id, secs);
        stream.reset();
        egress.shutdown(tcp::socket::shutdown_send, ignored);
        throw common::Error(fmt::format(fmt::runtime(qmsg::node_first_byte_timeout), secs));
    }
    auto& outcome = *result;
    if (outcome.error) {
        log()->debug("node QUIC-native stream reset after copy failure peer={} route_id={} stream_id={} error={}",
                     peer_text, route_id, header.stream_id, common::error_line(outcome.error));
        stream.reset();
        try {
            std::rethrow_exception(outcome.error);
        } catch (...) {
            common::rethrow_with_context(std::string(qmsg::node_copy_failed));
        }
    }
    const auto [down, up] = *outcome.value;  // tcp-to-quic, quic-to-tcp
    log()->info("node QUIC-native stream completed peer={} route_id={} stream_id={} client_to_remote={} "
                "remote_to_client={}",
                peer_text, route_id, header.stream_id, up, down);
    stream.finish();
    egress.shutdown(tcp::socket::shutdown_send, ignored);
}

// Answers pings until the stream fails; ends quietly once the connection is done.
asio::awaitable<void> run_quic_native_control_session(transport::PeerStream control, tq::udp::endpoint peer,
                                                      std::shared_ptr<std::atomic<bool>> done) {
    std::exception_ptr failure;
    try {
        for (;;) {
            RouteControlFrame frame;
            try {
                frame = co_await read_route_control_frame(*control.impl());
            } catch (...) {
                common::rethrow_with_context(std::string(qmsg::node_control_read));
            }
            if (const auto* ping = std::get_if<RouteControlPing>(&frame)) {
                log()->debug("node QUIC-native control ping received seq={}", ping->seq);
                try {
                    co_await write_route_control_frame(*control.impl(), RouteControlPong{ping->seq});
                } catch (...) {
                    common::rethrow_with_context(std::string(qmsg::node_control_write));
                }
                log()->debug("node QUIC-native control pong sent seq={}", ping->seq);
            } else if (const auto* pong = std::get_if<RouteControlPong>(&frame)) {
                log()->debug("node QUIC-native control pong received seq={}", pong->seq);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!done->load())
        log()->warn("node QUIC-native control loop stopped peer={} error={}", common::endpoint_text(peer),
                    common::error_line(failure));
}

asio::awaitable<void> linger() {
    asio::steady_timer timer(co_await asio::this_coro::executor, tq::graceful_close_linger);
    co_await timer.async_wait(asio::use_awaitable);
}

// Completes when the node shuts down; never without a shutdown signal.
asio::awaitable<void> node_shutdown(const QuicPeerService& service) {
    if (service.shutdown) {
        co_await service.shutdown();
        co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

struct Handshaken {
    transport::PeerStream stream;
    protocol::PeerHello hello;
    protocol::TransportProtocol accepted;
};

asio::awaitable<Handshaken> node_handshake(tq::QuicConnection& connection, const QuicPeerService& service) {
    transport::PeerStream stream;
    try {
        // Bounded like the token preamble on TCP: an idle peer must not hold its connection.
        auto first = tq::accept_quic_bidi_stream(connection);
        auto timeout = fmt::format(fmt::runtime(tq::msg::timed_out_secs), tq::msg::first_stream_label,
                                   tq::first_stream_timeout_secs);
        auto accepted = co_await common::with_deadline(std::move(first), tq::first_stream_timeout_secs,
                                                                  std::move(timeout));
        stream = transport::PeerStream(std::make_unique<tq::QuicBiStream>(std::move(accepted)));
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::node_stream_accept));
    }
    try {
        std::optional<std::string> expected;
        if (service.token) expected = co_await service.token();
        protocol::HandshakeAnswer answer{std::nullopt, std::string(protocol::token_required_message)};
        std::optional<protocol::PeerHello> hello;
        bool proven = true;
        if (expected)
            proven = co_await transport::accept_channel_token(stream, std::move(*expected), "read token preamble");
        if (proven) {
            hello.emplace(co_await transport::read_peer_hello(stream, "read peer hello"));
            answer = protocol::choose_peer_protocol(*hello, protocol::quic_accepting_set);
            const auto welcome = protocol::make_local_welcome(service.node, answer.accepted, answer.message);
            co_await transport::write_peer_welcome(stream, "write peer welcome", welcome);
        }
        if (!answer.accepted) {
            // The refusal must reach the peer before the close, which would drop it unsent.
            co_await stream.shutdown_write();
            co_await (tq::wait_ended(connection) || linger());
            throw common::Error(fmt::format(fmt::runtime(qmsg::node_handshake_rejected), answer.message));
        }
        co_return Handshaken{std::move(stream), std::move(*hello), *answer.accepted};
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::node_handshake_failed));
    }
}

// Where a new flow of a connection runs, given how many flows the connection carries
// already: a lone flow on the connection's own strand, where the stream's wakes and the
// destination socket's completions meet on one thread; beside others on the next worker,
// so the destination sockets' connects, reads, writes and closes spread over the
// processors and the connection's thread keeps its packets and their sealing (the
// stream's steps that need no wait run on the flow's own thread).
asio::any_io_executor flow_home(const asio::any_io_executor& connection, std::uint64_t other_flows) {
    return other_flows == 0 ? connection : common::spread_strand(connection);
}

// One flow of a route session, already counted in the session's `flows`, uncounted when
// it ends.
asio::awaitable<void> counted_flow(std::shared_ptr<std::atomic<std::uint64_t>> flows, tq::QuicBiStream stream,
                                   std::string route_id, tq::udp::endpoint peer,
                                   std::shared_ptr<const QuicPeerService> service) {
    const common::GaugeHold hold(*flows);
    co_await handle_quic_native_stream(std::move(stream), std::move(route_id), peer, std::move(service));
}

asio::awaitable<void> serve_route_session(tq::QuicConnection connection, tq::udp::endpoint peer,
                                          std::shared_ptr<const QuicPeerService> service, transport::PeerStream control) {
    const auto peer_text = common::endpoint_text(peer);
    RouteControlHello hello;
    try {
        RouteControlFrame frame;
        try {
            frame = co_await common::with_deadline(
                read_route_control_frame(*control.impl()), node_route_hello_timeout_secs,
                fmt::format(fmt::runtime(qmsg::node_read_hello_timeout), node_route_hello_timeout_secs));
        } catch (...) {
            common::rethrow_with_context(std::string(qmsg::node_read_hello));
        }
        const auto* h = std::get_if<RouteControlHello>(&frame);
        if (!h) throw common::Error(std::string(qmsg::node_expected_hello));
        hello = *h;
        RouteControlWelcome welcome{control_version, hello.route_id, true, "quic-native",
                                    std::string(qmsg::node_session_ready)};
        try {
            co_await write_route_control_frame(*control.impl(), welcome);
        } catch (...) {
            common::rethrow_with_context(std::string(qmsg::node_send_welcome));
        }
    } catch (...) {
        common::rethrow_with_context(std::string(qmsg::node_session_failed));
    }
    log()->info("node QUIC-native route session established peer={} route_id={} remote_node={}", peer_text,
                hello.route_id, hello.node);
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(connection.get_executor(), run_quic_native_control_session(std::move(control), peer, done),
                   asio::detached);
    auto& counters = *service->counters;
    counters.total_transports.fetch_add(1);
    counters.active_transports.fetch_add(1);
    const auto flows = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::exception_ptr ended;
    for (;;) {
        auto next = co_await (common::catch_outcome(tq::accept_quic_bidi_stream(connection)) ||
                              node_shutdown(*service));
        if (next.index() == 1) {
            ended = std::make_exception_ptr(common::Error("node shutting down"));
            break;
        }
        auto& accepted = std::get<0>(next);
        if (accepted.error) {
            ended = accepted.error;
            break;
        }
        log()->trace("accepted QUIC-native bidi stream peer={} route_id={}", peer_text, hello.route_id);
        asio::co_spawn(flow_home(connection.get_executor(), flows->fetch_add(1, std::memory_order_relaxed)),
                       counted_flow(flows, std::move(*accepted.value), hello.route_id, peer, service),
                       asio::detached);
    }
    log()->warn("node QUIC-native stream accept ended peer={} error={}", peer_text, common::error_line(ended));
    done->store(true);
    connection.close(0, "done");
    co_await tq::wait_ended(connection);
    common::decrement_gauge(counters.active_transports);
}

}  // namespace

asio::awaitable<void> handle_quic_native_stream(tq::QuicBiStream stream, std::string route_id, tq::udp::endpoint peer,
                                                std::shared_ptr<const QuicPeerService> service) {
    std::exception_ptr failure;
    try {
        co_await flow_steps(stream, route_id, peer, *service);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log()->warn("node QUIC-native stream failed peer={} error={}", common::endpoint_text(peer),
                    common::error_line(failure));
}

asio::awaitable<void> handle_quic_peer_connection(tq::QuicConnection connection, tq::udp::endpoint peer,
                                                  std::shared_ptr<const QuicPeerService> service) {
    auto link = co_await node_handshake(connection, *service);
    std::vector<std::string> offered;
    for (auto p : link.hello.protocols) offered.emplace_back(protocol::to_string(p));
    log()->info("node QUIC transport handshake completed peer={} remote_node={} protocols={} accepted={} data_plane={}",
                common::endpoint_text(peer), link.hello.node, fmt::join(offered, ","),
                protocol::to_string(link.accepted), data_plane_label(link.accepted));
    switch (link.accepted) {
        case protocol::TransportProtocol::QuicNative:
            co_await serve_route_session(std::move(connection), peer, std::move(service), std::move(link.stream));
            co_return;
        case protocol::TransportProtocol::Quic: {
            auto& counters = *service->counters;
            counters.total_transports.fetch_add(1);
            counters.active_transports.fetch_add(1);
            auto served = co_await (common::catch_outcome(
                                        remote::serve_remote_frames(std::move(link.stream), std::nullopt)) ||
                                    node_shutdown(*service));
            if (served.index() == 1) {
                connection.close(0, "done");
                co_await tq::wait_ended(connection);
                common::decrement_gauge(counters.active_transports);
                co_return;
            }
            common::decrement_gauge(counters.active_transports);
            const auto failure = std::get<0>(served).error;
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    common::rethrow_with_context(
                        fmt::format(fmt::runtime(qmsg::node_framed_failed), common::endpoint_text(peer)));
                }
            }
            co_return;
        }
        default:
            throw common::Error(
                fmt::format(fmt::runtime(qmsg::node_unexpected_protocol), protocol::to_string(link.accepted)));
    }
}

asio::awaitable<void> accept_quic_peer_connection(tq::udp::endpoint peer, tq::QuicConnection connection,
                                                  std::shared_ptr<const QuicPeerService> service) {
    std::exception_ptr failure;
    try {
        co_await handle_quic_peer_connection(connection, peer, std::move(service));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log()->warn("node QUIC transport failed peer={} error={}", common::endpoint_text(peer),
                    common::error_line(failure));
        connection.close(0, "error");
    }
}

tq::QuicConnectionHandler quic_peer_connection_handler(std::shared_ptr<const QuicPeerService> service) {
    return [service](tq::udp::endpoint peer, tq::QuicConnection connection) {
        return accept_quic_peer_connection(peer, std::move(connection), service);
    };
}

}  // namespace kestovarn::native
