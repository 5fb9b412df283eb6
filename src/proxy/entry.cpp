#include "proxy/entry.hpp"

#include "config/endpoint.hpp"

#include <algorithm>

#include "proxy/controller.hpp"

namespace kestovarn::proxy {
namespace {

using config::TransportMode;
namespace ip = boost::asio::ip;

// Route transport words onto the controller's choices, in TransportMode order.
constexpr std::pair<TransportMode, RemoteTransport> transports[] = {
    {TransportMode::Auto, RemoteTransport::Auto},         {TransportMode::SshNative, RemoteTransport::SshNative},
    {TransportMode::QuicNative, RemoteTransport::QuicNative}, {TransportMode::Quic, RemoteTransport::Quic},
    {TransportMode::TlsTcp, RemoteTransport::TlsTcp},     {TransportMode::DirectTcp, RemoteTransport::PlainTcp},
    {TransportMode::Exec, RemoteTransport::Exec},         {TransportMode::Tcp, RemoteTransport::Tcp},
};

ip::tcp::endpoint endpoint_of(const config::SocketAddr& a) { return config::tcp_endpoint_of(a); }

std::optional<ip::tcp::endpoint> endpoint_of(const std::optional<config::SocketAddr>& a) {
    if (!a) return std::nullopt;
    return endpoint_of(*a);
}

std::optional<std::string> path_text(const std::optional<config::Path>& p) {
    if (!p) return std::nullopt;
    return p->string();
}

}  // namespace

ProxySettings proxy_settings_from(const records::ProxyArgs& a) {
    ProxySettings s;
    s.listen = endpoint_of(a.listen);
    s.control_listen = endpoint_of(a.control_listen);
    if (a.tcp_target) s.tcp_target = FixedTarget{a.tcp_target->host, a.tcp_target->port};
    for (const auto& [mode, transport] : transports)
        if (mode == a.remote_transport) s.remote_transport = transport;
    s.remote_tcp = endpoint_of(a.remote_tcp);
    s.remote_quic = endpoint_of(a.remote_quic);
    s.remote_tls = endpoint_of(a.remote_tls);
    s.allow_plain_tcp = a.allow_plain_tcp;
    s.remote_token = a.remote_token;
    s.remote_client_cert = path_text(a.remote_client_cert);
    s.remote_client_key = path_text(a.remote_client_key);
    s.egress_proxy = a.egress_proxy;
    s.route_tuning() = a.route_tuning();
    s.transport_pool_size = a.transport_pool_size;
    s.quic = a.quic_options();
    if (a.workload_hint) s.workload_hint = std::string(config::word_of(*a.workload_hint));
    s.pool_policy = a.pool_policy;
    s.route = a;
    return s;
}

boost::asio::awaitable<void> run_proxy(const records::ProxyArgs& args, BridgeTransports transports) {
    return run_proxy_controller(proxy_settings_from(args), std::move(transports));
}

}  // namespace kestovarn::proxy
