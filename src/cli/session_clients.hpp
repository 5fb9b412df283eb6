// The command-line clients of proxy sessions: `up`, `status`, `down` and `vscode up`,
// `vscode status`, `vscode apply-settings`. Each sends one request to the daemon and prints
// its answer, or the daemon_unavailable report (exit 0).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"

namespace kestovarn::cli {

boost::asio::awaitable<void> run_up(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_status(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_down(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_vscode_up(const VscodeUpArgs& args, CommandContext& context);
boost::asio::awaitable<void> run_vscode_status(const VscodeStatusArgs& args, CommandContext& context);
// `daemon status`: `status` without target or token, to the default endpoint.
boost::asio::awaitable<void> run_daemon_status(const DaemonArgs& args, CommandContext& context);
boost::asio::awaitable<void> run_vscode_apply_settings(const VscodeApplySettingsArgs& args, CommandContext& context);

}  // namespace kestovarn::cli
