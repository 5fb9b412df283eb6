// The `node` command (`node daemon` runs the daemon in this process, `node control` sends
// one raw control request) and `daemon serve`, the line a service unit runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"
#include "daemon/protocol.hpp"
#include "daemon/state.hpp"

namespace kestovarn::cli {

// The request of one `node control` subcommand (send excepted), token not yet added.
daemon::NodeRequest node_control_request(const NodeControlCommand& command);

// The request text `node control` sends; throws "invalid node control JSON" for send.
std::string node_control_text(const NodeControlArgs& args, const config::ConfigFile& config);

boost::asio::awaitable<void> run_node(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_daemon(CliCommand& command, CommandContext& context);

}  // namespace kestovarn::cli
