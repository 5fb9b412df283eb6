// The runtime settings of one route's local proxy, as the controller reads them from
// the route's proxy arguments: listener addresses, the peer transport and its
// endpoints, the route tuning (reconnect timing), pool size and QUIC options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/quic_options.hpp"
#include "config/option_groups.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::proxy {

// How each bridge reaches the peer; ssh-native and quic-native are data planes of
// their own and open no framed bridge.
enum class RemoteTransport { Auto, SshNative, QuicNative, Quic, TlsTcp, PlainTcp, Exec, Tcp };

struct FixedTarget {
    std::string host;
    std::uint16_t port = 0;
};

struct ProxySettings : config::RouteTuning {
    boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 1080};
    std::optional<boost::asio::ip::tcp::endpoint> control_listen;
    std::optional<FixedTarget> tcp_target;

    RemoteTransport remote_transport = RemoteTransport::Auto;
    boost::asio::ip::tcp::endpoint remote_tcp{boost::asio::ip::make_address("127.0.0.1"), 19080};
    std::optional<boost::asio::ip::tcp::endpoint> remote_quic;
    std::optional<boost::asio::ip::tcp::endpoint> remote_tls;
    bool allow_plain_tcp = false;
    std::optional<std::string> remote_token;
    std::optional<std::string> remote_client_cert;
    std::optional<std::string> remote_client_key;
    std::optional<std::string> egress_proxy;

    std::uint64_t transport_pool_size = 1;
    common::QuicTransportOptions quic;

    // Filled by route planning; absent on the command line.
    std::optional<std::string> workload_hint;  // "large", "concurrent" or "mixed"
    std::optional<std::string> pool_policy;

    // The whole route record, for the transports that need more of it (SSH target and
    // options, CA and server name, client certificate).
    records::ProxyArgs route;
};

}  // namespace kestovarn::proxy
