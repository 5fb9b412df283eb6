// The runtime settings of one route's local proxy, as the controller reads them from
// the route's proxy arguments: listener addresses, the peer transport group as the
// route holds it, the route tuning (reconnect timing), pool size and QUIC options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/quic_options.hpp"
#include "config/option_groups.hpp"

namespace kestovarn::proxy {

struct FixedTarget {
    std::string host;
    std::uint16_t port = 0;
};

// The peer transport's `remote_transport` says how each bridge reaches the peer;
// ssh-native and quic-native are data planes of their own and open no framed bridge.
struct ProxySettings : config::PeerTransport, config::RouteTuning {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 1080};
    std::optional<boost::asio::ip::tcp::endpoint> control_listen;
    std::optional<FixedTarget> tcp_target;

    std::uint64_t transport_pool_size = 1;
    common::QuicTransportOptions quic;

    // Filled by route planning; absent on the command line.
    std::optional<std::string> workload_hint;  // "large", "concurrent" or "mixed"
    std::optional<std::string> pool_policy;
};

}  // namespace kestovarn::proxy
