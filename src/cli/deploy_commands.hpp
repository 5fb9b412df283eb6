// The `install-remote` and `host` commands: their argument records turned into the
// deployment area's, and the preparation of `install-remote`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"

namespace kestovarn::cli {

boost::asio::awaitable<void> run_install_remote(CliCommand& command, CommandContext& context);
boost::asio::awaitable<void> run_host(CliCommand& command, CommandContext& context);

}  // namespace kestovarn::cli
