#include "deploy/ssh_target.hpp"

#include "ssh/options.hpp"

namespace kestovarn::deploy {

boost::asio::awaitable<ssh::SshSession> connect_ssh_target(const InstallRemoteArgs& args) {
    auto t = ssh::ssh_target_args(args.target, args.ssh_access());
    t.ssh_command = args.ssh_command;
    co_return co_await ssh::connect_ssh_session(std::move(t));
}

}  // namespace kestovarn::deploy
