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
    EXPECT_EQ(s.remote_token, "t");
    EXPECT_FALSE(s.remote_client_cert);
    EXPECT_EQ(s.remote_client_key, "/k.pem");
    EXPECT_EQ(s.transport_pool_size, 3u);
    EXPECT_EQ(s.workload_hint, "concurrent");
    EXPECT_EQ(s.quic, common::QuicTransportOptions{});

    const std::pair<config::TransportMode, RemoteTransport> words[] = {
        {config::TransportMode::Auto, RemoteTransport::Auto},
        {config::TransportMode::DirectTcp, RemoteTransport::PlainTcp},
        {config::TransportMode::Tcp, RemoteTransport::Tcp},
        {config::TransportMode::Exec, RemoteTransport::Exec},
        {config::TransportMode::Quic, RemoteTransport::Quic},
        {config::TransportMode::QuicNative, RemoteTransport::QuicNative},
    };
    for (const auto& [mode, transport] : words) {
        args.remote_transport = mode;
        EXPECT_EQ(proxy_settings_from(args).remote_transport, transport);
    }
}

}  // namespace
}  // namespace kestovarn::proxy
