// The command-line side of the daemon clients of this area: `events`, `doctor`, `vscode
// diagnose`, and `daemon update`. Each sends one request and prints the answer or its
// daemon_unavailable report (exit 0); only local failures end with an error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"

namespace kestovarn::cli {

boost::asio::awaitable<void> run_events(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_doctor(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_vscode(CliCommand& command, CommandContext& context);
// `daemon update`; the other `daemon` subcommands run elsewhere.
boost::asio::awaitable<void> run_daemon_update(const DaemonArgs& args, CommandContext& context);

}  // namespace kestovarn::cli
