// The SSH link openers: one route's SSH client (connected on first use, then shared by
// every channel of the route) and the two framed links it carries: the remote helper's
// stdio over an SSH exec channel, and a direct-tcpip channel to a framed TCP listener
// on the remote host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "config/socket_addr.hpp"
#include "records/proxy_args.hpp"
#include "ssh/session.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::deploy {

// The SSH target settings of a route's proxy arguments.
ssh::SshTargetArgs ssh_target_args_for_proxy(const records::ProxyArgs& args);
// An authenticated session to the route's target (jump chain and host-key policy included).
boost::asio::awaitable<ssh::SshSession> connect_ssh_for_proxy(const records::ProxyArgs& args);

// "{path} remote --stdio" on a Windows host; on a POSIX host the framed runner's script that
// execs the helper after its path guard (helper_exec_script).
std::string stdio_bridge_command(std::string_view remote_executable, config::RemotePlatform remote_os);
// The channel of a helper run by `command` (one of the bridge commands above): a plain exec
// on a Windows host, the framed runner's on a POSIX one, whose stream starts with the helper's
// output whatever the login printed.
boost::asio::awaitable<ssh::ChannelStream> open_helper_channel(const ssh::SshSession& ssh, std::string command,
                                                               config::RemotePlatform remote_os);
// The IP of an address as SSH direct-tcpip wants it: dotted quad, or IPv6 without brackets.
std::string direct_tcpip_host(const config::SocketAddr& address);

class DeployTransport {
public:
    explicit DeployTransport(std::shared_ptr<const records::ProxyArgs> args) : args_(std::move(args)) {}
    DeployTransport(const DeployTransport&) = delete;
    DeployTransport& operator=(const DeployTransport&) = delete;

    // The stored client, connecting it first when there is none or its session has
    // ended (a failure leaves the slot empty). The session lives as long as the transport.
    boost::asio::awaitable<const ssh::SshSession*> init_deploy_ssh_client();
    // A direct-tcpip channel to `address` on the remote side.
    boost::asio::awaitable<transport::PeerStream> connect_deploy_ssh_transport(config::SocketAddr address);
    // The remote helper (ensured by the deploy policy) started with --stdio; the channel
    // is returned as soon as the command runs.
    boost::asio::awaitable<transport::PeerStream> open_exec_bridge_transport();

private:
    boost::asio::awaitable<const ssh::SshSession*> client_locked();
    // Runs `op` on the client under the lock; a failure makes the client suspect.
    template <class Op>
    boost::asio::awaitable<transport::PeerStream> with_client(Op op);

    std::shared_ptr<const records::ProxyArgs> args_;
    common::AsyncMutex lock_;  // one operation at a time: they may fill the client slot
    std::unique_ptr<ssh::SshSession> ssh_;
    bool suspect_ = false;  // an operation on the client failed; probe it before reuse
};

// The route settings the SSH-direct client reads.
struct SshDirectSettings {
    config::SocketAddr remote_tcp;
    std::optional<std::string> remote_token;
    std::uint64_t connect_timeout_secs = 30;  // s, bounds the channel open
};

// A link with protocol ssh-direct over a direct-tcpip channel to `remote_tcp`: preamble
// when a token is set, then the KVN1 handshake; both timings set.
boost::asio::awaitable<transport::PeerLink> connect_ssh_direct_transport(SshDirectSettings settings, std::string node,
                                                                        DeployTransport& deploy);
// A link with protocol ssh-exec over the remote helper's stdio (frames start at once).
boost::asio::awaitable<transport::PeerLink> open_exec_link(DeployTransport& deploy);

}  // namespace kestovarn::deploy
