// Local provider commands of service management (`systemctl`, `loginctl`, `id`): a run
// captured as a JSON report, a run that fails on a non-zero exit, and the privilege probe.
// The runs block the calling thread; callers on the runtime hand them to the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/program_runner.hpp"

namespace kestovarn::service {

inline constexpr std::string_view systemctl_program = "systemctl";
inline constexpr std::string_view provider_reason = "run local service provider command";

// The runner request: the program, the arguments, the provider reason.
common::PlatformCommand provider_command_spec(std::string_view program, std::vector<std::string> args);

// Runs `systemctl` with `args`; never fails. Keys: ok, program, args, class, and either
// error (could not run) or execution_backend, reason, status (null after a signal),
// stdout, stderr.
nlohmann::json run_provider_command(const std::vector<std::string>& args);

// Throws the runner's start error, or "{program} exited with status {code}" (0 after a
// signal).
void run_provider_command_checked(std::string_view program, const std::vector<std::string>& args);

// `id -u` prints exactly "0" (white space trimmed); anything else, or no run, is false.
bool check_unix_service_privilege();

}  // namespace kestovarn::service
