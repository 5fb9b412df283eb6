#include "proxy/entry.hpp"

#include "config/endpoint.hpp"
#include "proxy/controller.hpp"

namespace kestovarn::proxy {

ProxySettings proxy_settings_from(const records::ProxyArgs& a) {
    ProxySettings s;
    s.listen = config::tcp_endpoint_of(a.listen);
    s.control_listen = config::tcp_endpoint_of(a.control_listen);
    if (a.tcp_target) s.tcp_target = FixedTarget{a.tcp_target->host, a.tcp_target->port};
    s.peer_transport() = a.peer_transport();
    s.route_tuning() = a.route_tuning();
    s.transport_pool_size = a.transport_pool_size;
    s.quic = a.quic_options();
    if (a.workload_hint) s.workload_hint = std::string(config::word_of(*a.workload_hint));
    s.pool_policy = a.pool_policy;
    return s;
}

boost::asio::awaitable<void> run_proxy(const records::ProxyArgs& args, BridgeTransports transports) {
    return run_proxy_controller(proxy_settings_from(args), std::move(transports));
}

}  // namespace kestovarn::proxy
