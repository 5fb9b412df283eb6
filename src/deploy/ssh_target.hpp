// The SSH session every remote step of an installation, a peer operation or a proxy session
// opens to its host: the options' target with their SSH settings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "deploy/install_args.hpp"
#include "ssh/session.hpp"

namespace kestovarn::deploy {

boost::asio::awaitable<ssh::SshSession> connect_ssh_target(const InstallRemoteArgs& args);

}  // namespace kestovarn::deploy
