// The two sides of a frame echo over a peer link in tests: the far side writes every frame
// back until the link ends; the near side sends frames one by one and reads each echo.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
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

// Each of `frames` written, then its echo read, in turn; the echoes in order.
inline boost::asio::awaitable<std::vector<protocol::PeerFrame>> exchange_frames(transport::PeerStream& stream,
                                                                                std::vector<protocol::PeerFrame> frames) {
    transport::FrameWriteScratch scratch;
    transport::FrameReader reader;
    std::vector<protocol::PeerFrame> echoed;
    for (const auto& f : frames) {
        co_await transport::write_frame(f, stream, scratch);
        auto back = co_await reader.read(stream);
        if (!back) throw common::Error("link ended early");
        echoed.push_back(std::move(*back));
    }
    co_return echoed;
}

}  // namespace kestovarn::test
