// The command-line side of service management: `service`, the daemon command's install,
// uninstall, start and stop, and the hidden elevated `daemon-install-worker`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"
#include "service/options.hpp"

namespace kestovarn::cli {

service::ServiceArgs service_args_of(const ServiceArgs& args);
// The service request `daemon install|uninstall|start|stop` stands for; none for the others.
std::optional<service::ServiceArgs> daemon_service_args(const DaemonArgs& args);

boost::asio::awaitable<void> run_service(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_daemon_service(service::ServiceArgs args, CommandContext& context);
boost::asio::awaitable<void> run_daemon_install_worker(CliCommand& command, CommandContext& context);

}  // namespace kestovarn::cli
