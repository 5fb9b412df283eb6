// The helper's own standard input and output as one PeerStream: frames arrive on
// stdin and leave on stdout (the SSH exec channel of the local side).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "transport/peer_stream.hpp"

namespace kestovarn::remote {

// Duplicates descriptors 0 and 1, so closing the stream leaves the process's own open.
transport::PeerStream make_stdio_peer_stream(const boost::asio::any_io_executor& ex);

}  // namespace kestovarn::remote
