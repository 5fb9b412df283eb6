// The proxy arguments as the controller reads them.
#include <gtest/gtest.h>

#include "proxy/entry.hpp"

namespace kestovarn::proxy {
namespace {

TEST(ProxyEntry, SettingsFromProxyArgs) {
    records::ProxyArgs args;
    args.listen = config::SocketAddr::v4({127, 0, 0, 2}, 1090);
    args.control_listen = config::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1081);
    args.tcp_target = config::TcpTarget{"db.internal", 5432};
    args.remote_transport = config::TransportMode::DirectTcp;
    args.remote_token = "t";
    args.remote_client_key = config::Path("/k.pem");
    args.transport_pool_size = 3;
    args.workload_hint = config::WorkloadHint::Concurrent;
    const auto s = proxy_settings_from(args);
    EXPECT_EQ(s.listen, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 1090));
    ASSERT_TRUE(s.control_listen);
    EXPECT_EQ(s.control_listen->address().to_string(), "::1");
    ASSERT_TRUE(s.tcp_target);
    EXPECT_EQ(s.tcp_target->host, "db.internal");
    EXPECT_EQ(s.peer_transport(), args.peer_transport());
    EXPECT_EQ(s.transport_pool_size, 3u);
    EXPECT_EQ(s.workload_hint, "concurrent");
    EXPECT_EQ(s.quic, common::QuicTransportOptions{});
}

}  // namespace
}  // namespace kestovarn::proxy
