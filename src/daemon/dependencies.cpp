#include "daemon/dependencies.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/program_runner.hpp"
#include "common/text.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/repair.hpp"

namespace kestovarn::daemon {
namespace {

using nlohmann::json;

bool private_endpoint(std::string_view text) {
    return text.starts_with("\\\\.\\pipe\\") || text.starts_with("npipe://") || text.starts_with("unix://") ||
           text.starts_with("/");
}

std::string judged_endpoint(const config::ConfigFile& config, const std::optional<json>& status) {
    if (status && status->is_object()) {
        const auto found = status->find("control");
        if (found != status->end() && found->is_string()) return found->get<std::string>();
    }
    if (config.daemon.control_endpoint) return *config.daemon.control_endpoint;
    return config::default_control_endpoint();
}

// Only whether the program starts counts; a stuck one is ended (with what it started) at
// the limit, so that no status or doctor waits on it and no child of it stays.
bool systemctl_starts() {
    common::PlatformCommand command;
    command.program = "systemctl";
    command.args = {"--version"};
    command.description = "check local diagnostic dependency availability";
    command.hint = "program should be invokable for diagnostic classification";
    command.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(service_manager_probe_limit);
    try {
        common::run_command_output(std::move(command));
        return true;
    } catch (const std::exception& e) {
        return !common::has_failure(e, common::FailureClass::program_not_started);
    }
}

}  // namespace

json dependency_entry(std::string name, std::string classification, std::string state,
                      std::optional<std::string> message, std::optional<std::string> blocker) {
    json entry = {{"name", std::move(name)}, {"classification", std::move(classification)}, {"state", std::move(state)}};
    if (message) entry["message"] = std::move(*message);
    if (blocker) {
        entry["blocker"] = *blocker;
        repair_hint(entry, *blocker);
    }
    return entry;
}

json probe_local_dependencies(const config::ConfigFile& config, const std::optional<json>& status) {
    json out = json::array();
    const bool answered = status && status->is_object() && status->contains("ok") && (*status)["ok"].is_boolean() &&
                          (*status)["ok"].get<bool>();
    out.push_back(answered ? dependency_entry("daemon_control", "required", "ok", "daemon control endpoint responded",
                                              std::nullopt)
                           : dependency_entry("daemon_control", "required", "blocked",
                                              "daemon control endpoint is unavailable", blocker::daemon_unavailable));
    const auto endpoint = judged_endpoint(config, status);
    out.push_back(private_endpoint(endpoint)
                      ? dependency_entry("private_control_endpoint", "required", "ok", endpoint, std::nullopt)
                      : dependency_entry("private_control_endpoint", "required", "blocked", endpoint,
                                         blocker::daemon_pipe_access_denied));
    out.push_back(dependency_entry("system_service_manager", "optional", systemctl_starts() ? "ok" : "not_available",
                                   "non-Windows service management is kept for compatibility and operations",
                                   std::nullopt));
    try {
        const auto dir = config::resolve_data_dir();
        std::error_code ec;
        (void)std::filesystem::status(dir, ec);  // follows symbolic links
        const bool exists = !ec;
        std::optional<std::string> message;
        if (common::is_valid_utf8(dir.native())) message = dir.native();
        out.push_back(dependency_entry("daemon_install_dir", "required", exists ? "ok" : "not_created", message,
                                       std::nullopt));
    } catch (const std::exception&) {
        out.push_back(dependency_entry("daemon_install_dir", "required", "unknown", std::nullopt, std::nullopt));
    }
    out.push_back(dependency_entry(
        "ssh_agent", "optional", std::getenv("SSH_AUTH_SOCK") ? "available" : "not_detected",
        "the built-in SSH client can use ssh-agent, Pageant or an OpenSSH agent before it falls back to unencrypted "
        "identity files",
        std::nullopt));
    out.push_back(dependency_entry("builtin_ssh_config", "required", "ok",
                                   "supports HostName, User, Port, IdentityFile, UserKnownHostsFile, "
                                   "StrictHostKeyChecking=accept-new/no, and ProxyJump; ProxyCommand requires explicit "
                                   "emergency compatibility",
                                   std::nullopt));
    out.push_back(dependency_entry("remote_shell", "required", "checked_during_job",
                                   "remote settings and peer lifecycle still require a POSIX shell on Linux targets",
                                   std::nullopt));
    out.push_back(dependency_entry("remote_git", "optional", "checked_during_job",
                                   "Git proxy configuration is applied only when git is available and enabled",
                                   std::nullopt));
    out.push_back(dependency_entry("remote_node", "diagnostic_only", "not_required",
                                   "normal remote setup no longer requires remote node for settings JSON changes",
                                   std::nullopt));
    out.push_back(dependency_entry("remote_systemd_nohup", "optional", "checked_during_peer_management",
                                   "remote peer lifecycle reports systemd/nohup capability when peer bootstrap/update "
                                   "runs",
                                   std::nullopt));
    return out;
}

}  // namespace kestovarn::daemon
