// An SSH channel (direct-tcpip or exec stdio) as the transports' PeerStream.
#pragma once

#include "ssh/session.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::ssh {

// Reads end with asio::error::eof when the server finishes the channel; shutdown_write
// sends the channel's EOF; writes take the first non-empty buffer.
transport::PeerStream make_channel_peer_stream(ChannelStream channel);

}  // namespace kestovarn::ssh
