#include "native/forward.hpp"

#include "deploy/ssh_links.hpp"
#include "native/ssh_listener.hpp"
#include "native/quic_listener.hpp"
#include "proxy/entry.hpp"

namespace kestovarn::native {

proxy::BridgeTransports route_transports(const records::ProxyArgs& args) {
    auto transports = proxy::default_bridge_transports();
    auto ssh = std::make_shared<deploy::DeployTransport>(std::make_shared<const records::ProxyArgs>(args));
    transports.connectors.try_emplace(
        protocol::TransportProtocol::SshExec,
        [ssh](const proxy::ProxySettings&, std::string) -> boost::asio::awaitable<transport::PeerLink> {
            co_return co_await deploy::open_exec_link(*ssh);
        });
    transports.connectors.try_emplace(
        protocol::TransportProtocol::SshDirect,
        [ssh](const proxy::ProxySettings& settings, std::string node) -> boost::asio::awaitable<transport::PeerLink> {
            deploy::SshDirectSettings direct{settings.remote_tcp, settings.remote_token, settings.connect_timeout_secs};
            co_return co_await deploy::connect_ssh_direct_transport(std::move(direct), std::move(node), *ssh);
        });
    return transports;
}

boost::asio::awaitable<void> run_forward_proxy(records::ProxyArgs args, std::shared_ptr<NativePlaneView> view) {
    // ssh-native carries each connection on its own SSH channel: no framed bridge pool.
    if (args.remote_transport == config::TransportMode::SshNative) {
        co_await run_ssh_native_proxy(std::move(args), std::move(view));
        co_return;
    }
    // quic-native carries each connection on its own QUIC stream of a pooled connection.
    if (args.remote_transport == config::TransportMode::QuicNative) {
        co_await run_quic_native_proxy(std::move(args), {}, std::move(view));
        co_return;
    }
    auto transports = route_transports(args);
    co_await proxy::run_proxy(args, std::move(transports));
}

}  // namespace kestovarn::native
