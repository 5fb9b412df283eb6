#include "deploy/ssh_links.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "deploy/helper.hpp"
#include "deploy/messages.hpp"
#include "deploy/quoting.hpp"
#include "ssh/channel_peer_stream.hpp"
#include "ssh/channels.hpp"
#include "ssh/posix_script.hpp"
#include "transport/handshake_io.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

std::uint64_t whole_ms_since(steady_clock::time_point start) {
    const auto elapsed = steady_clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

ssh::SshTargetArgs ssh_target_args_for_proxy(const records::ProxyArgs& args) {
    auto t = ssh::ssh_target_args(args.target, args.ssh_access());
    t.ssh_command = args.ssh_command;
    t.connect_timeout_secs = args.connect_timeout_secs;
    return t;
}

asio::awaitable<ssh::SshSession> connect_ssh_for_proxy(const records::ProxyArgs& args) {
    co_return co_await ssh::connect_ssh_session(ssh_target_args_for_proxy(args));
}

std::string stdio_bridge_command(std::string_view remote_executable, config::RemotePlatform remote_os) {
    if (remote_os == config::RemotePlatform::Windows) return fmt::format(msg::stdio_bridge, remote_executable);
    return helper_exec_script(remote_executable, msg::stdio_bridge_args);
}

asio::awaitable<ssh::ChannelStream> open_helper_channel(const ssh::SshSession& ssh, std::string command,
                                                        config::RemotePlatform remote_os) {
    if (remote_os == config::RemotePlatform::Windows)
        co_return co_await ssh::open_ssh_command_channel(ssh, std::move(command));
    co_return co_await ssh::open_posix_script_channel(ssh, std::move(command));
}

std::string direct_tcpip_host(const config::SocketAddr& address) {
    std::string text = address.to_string();
    text.erase(text.rfind(':'));
    if (address.family == config::SocketAddr::Family::V6) text = text.substr(1, text.size() - 2);
    return text;
}

asio::awaitable<const ssh::SshSession*> DeployTransport::client_locked() {
    // A client whose session has ended (the server restarted, the network dropped it)
    // is replaced; after a failed operation it must also answer a keep-alive. Taken out
    // of the slot while checked: a check cut short by the caller's time-out drops it.
    if (auto held = std::move(ssh_)) {
        std::optional<std::chrono::seconds> probe;
        if (std::exchange(suspect_, false))
            probe = std::chrono::seconds(std::max<std::uint64_t>(args_->connect_timeout_secs, 1));
        if (co_await ssh::ssh_session_alive(held->session, probe)) ssh_ = std::move(held);
    }
    if (!ssh_) ssh_ = std::make_unique<ssh::SshSession>(co_await connect_ssh_for_proxy(*args_));
    co_return ssh_.get();
}

template <class Op>
asio::awaitable<transport::PeerStream> DeployTransport::with_client(Op op) {
    auto guard = co_await lock_.lock();
    const ssh::SshSession* ssh = co_await client_locked();
    std::exception_ptr failure;
    try {
        co_return co_await op(*ssh);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whether the session or only this operation failed is checked on next use.
    suspect_ = true;
    std::rethrow_exception(failure);
}

asio::awaitable<const ssh::SshSession*> DeployTransport::init_deploy_ssh_client() {
    auto guard = co_await lock_.lock();
    co_return co_await client_locked();
}

asio::awaitable<transport::PeerStream> DeployTransport::connect_deploy_ssh_transport(config::SocketAddr address) {
    co_return co_await with_client([&](const ssh::SshSession& ssh) -> asio::awaitable<transport::PeerStream> {
        auto channel = co_await ssh::open_ssh_direct_tcpip(ssh, direct_tcpip_host(address), address.port);
        co_return ssh::make_channel_peer_stream(std::move(channel));
    });
}

asio::awaitable<transport::PeerStream> DeployTransport::open_exec_bridge_transport() {
    co_return co_await with_client([this](const ssh::SshSession& ssh) -> asio::awaitable<transport::PeerStream> {
        const std::string executable = co_await ensure_remote_helper(ssh, *args_, std::nullopt);
        auto channel =
            co_await open_helper_channel(ssh, stdio_bridge_command(executable, args_->remote_os), args_->remote_os);
        co_return ssh::make_channel_peer_stream(std::move(channel));
    });
}

asio::awaitable<transport::PeerLink> connect_ssh_direct_transport(SshDirectSettings settings, std::string node,
                                                                 DeployTransport& deploy) {
    const auto start = steady_clock::now();
    const std::string label = fmt::format(msg::direct_label, settings.remote_tcp.to_string());
    const std::uint64_t secs = std::max<std::uint64_t>(settings.connect_timeout_secs, 1);
    transport::PeerLink link;
    link.protocol = protocol::TransportProtocol::SshDirect;
    link.stream = co_await common::with_deadline(deploy.connect_deploy_ssh_transport(settings.remote_tcp),
                                                            secs, fmt::format(msg::direct_timed_out, label, secs));
    link.channel_open_ms = whole_ms_since(start);
    if (settings.remote_token) co_await transport::write_token_preamble(link.stream, *settings.remote_token);
    const auto handshake_start = steady_clock::now();
    co_await transport::client_peer_handshake(link.stream, std::move(node), protocol::TransportProtocol::SshDirect,
                                              std::nullopt);
    link.handshake_ms = whole_ms_since(handshake_start);
    co_return link;
}

asio::awaitable<transport::PeerLink> open_exec_link(DeployTransport& deploy) {
    transport::PeerLink link;
    link.protocol = protocol::TransportProtocol::SshExec;
    link.stream = co_await deploy.open_exec_bridge_transport();
    co_return link;
}

}  // namespace kestovarn::deploy
