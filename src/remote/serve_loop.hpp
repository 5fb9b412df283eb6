// The frame-mux serve loop: the egress side of a framed KVN link. It reads frames from
// an already handshaken link, opens a remote TCP stream per OpenTcp and a UDP
// association per new association id, hands Data and datagram payloads to them with
// a bounded wait, and sends every outgoing frame through one writer task per link.
// Any PeerStream will do: TCP, TLS, a QUIC stream, an SSH channel, stdio.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/peer_stream.hpp"

namespace kestovarn::remote {

// The text of each Log frame the far side sends, after it is logged.
using LogFrameWatch = std::function<void(const std::string&)>;

// Serves `stream` until its input ends between frames (success) or fails (that error).
// OpenTcp frames that name no upstream proxy use `default_egress_proxy`.
boost::asio::awaitable<void> serve_remote_frames(transport::PeerStream stream,
                                                 std::optional<std::string> default_egress_proxy,
                                                 LogFrameWatch on_log = {});

// The node daemon's link counters, reported by its status.
struct TransportCounters {
    std::atomic<std::uint32_t> active_transports{0};
    std::atomic<std::uint32_t> total_transports{0};
};

// One accepted node TCP or TLS link: counts it, serves it with no default proxy, and
// reports a failure as "node framed transport failed for {peer}: {error with causes}".
boost::asio::awaitable<void> serve_node_transport_frames(boost::asio::ip::tcp::endpoint peer,
                                                         std::shared_ptr<TransportCounters> counters,
                                                         transport::PeerStream stream);

}  // namespace kestovarn::remote
