// The daemon's command line as the unit runs it, the unit file `kestovarn.service`, and
// the install summary `service print` shows. Pure functions of the resolved options.
// The command line carries no token: argv and ExecStart= are readable by every local
// user, so the daemon reads `[daemon] token` from the saved config.toml instead.
#pragma once

#include <string>
#include <string_view>

#include "service/options.hpp"

namespace kestovarn::service {

// The quoted binary, " daemon serve --control ", the quoted endpoint, then the transports,
// TLS paths and report-to entries in their fixed order, as a shell reads it. Throws for a
// value no unit can carry (see common::UnitCommandLine), so the summary never shows a
// command line that the unit could not hold.
std::string daemon_service_command_line(const LocalServiceOptions& options);

// The unit file; its ExecStart= is the same command line written for systemd. Throws
// like daemon_service_command_line.
std::string local_unit_text(const LocalServiceOptions& options);

// The summary text `service print` writes.
std::string service_install_summary(const LocalServiceOptions& options);

}  // namespace kestovarn::service
