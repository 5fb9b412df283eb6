// The far side of a peer link in tests: every frame written back until the link ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/frame_io.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::test {

inline boost::asio::awaitable<void> echo_frames(transport::PeerLink link, boost::asio::ip::tcp::endpoint) {
    transport::FrameReader reader;
    transport::FrameWriteScratch scratch;
    while (auto frame = co_await reader.read(link.stream)) {
        co_await transport::write_frame(*frame, link.stream, scratch);
    }
}

}  // namespace kestovarn::test
