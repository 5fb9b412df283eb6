// The quic-native wire formats (native/quic_codec.hpp) read from and written to a stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "native/quic_codec.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::native {

boost::asio::awaitable<void> write_route_control_frame(transport::PeerStreamImpl& stream,
                                                       const RouteControlFrame& frame);
boost::asio::awaitable<RouteControlFrame> read_route_control_frame(transport::PeerStreamImpl& stream);

// Reads the prefix, then exactly the announced payload, then decodes; no time limit.
boost::asio::awaitable<QuicNativeFlowHeader> read_flow_header(transport::PeerStreamImpl& stream);

// Exact reads and whole writes on a stream implementation (eof as asio::error::eof).
boost::asio::awaitable<void> read_exact(transport::PeerStreamImpl& stream, boost::asio::mutable_buffer buffer);
boost::asio::awaitable<void> write_all(transport::PeerStreamImpl& stream, boost::asio::const_buffer buffer);

}  // namespace kestovarn::native
