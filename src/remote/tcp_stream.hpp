// One remote TCP stream per OpenTcp frame: connect through the egress connector,
// answer with OpenResult, relay both directions as Data frames until one ends, then
// Close. An empty Data frame from the peer ends only the direction toward the
// destination (write shutdown); the stream then runs until the destination ends. A stream
// runs on its link's worker until it is a transfer, then on a worker of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/link.hpp"

namespace kestovarn::remote {

boost::asio::awaitable<void> open_remote_tcp_stream(std::uint32_t id, std::string host, std::uint16_t port,
                                                    std::optional<std::string> egress_proxy, FrameSender frames,
                                                    std::shared_ptr<RemoteStreamTable> streams);

}  // namespace kestovarn::remote
