// The peer record commands of the control dispatch and the SSH operations behind them:
// the bootstrap of a peer (install and adopt) and the rotation of its token.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/state.hpp"
#include "deploy/install_args.hpp"
#include "records/peer_bootstrap_args.hpp"

namespace kestovarn::peers {

// The installation request of bootstrap arguments (alias and force are not carried).
deploy::InstallRemoteArgs peer_target_request(const records::PeerBootstrapArgs& bootstrap);

// Records this daemon's identity, endpoint and token, installs the node on the target
// and adopts it under the alias (holding the alias's ensure lock). The reply object.
boost::asio::awaitable<nlohmann::json> bootstrap_peer_through_ssh(daemon::StatePtr state,
                                                                  records::PeerBootstrapArgs bootstrap);

// The peer's daemon issues a new token over SSH; its profile and record here take it.
// The reply object holds no token.
boost::asio::awaitable<nlohmann::json> rotate_peer_token_through_ssh(daemon::StatePtr state,
                                                                     records::PeerBootstrapArgs bootstrap);

// peer_list, peer_forget, peer_bootstrap, peer_ensure, peer_refresh, peer_diff,
// peer_reconcile, peer_check_version and peer_rotate_token.
std::span<const daemon::HandlerRow> peer_command_rows();

}  // namespace kestovarn::peers
