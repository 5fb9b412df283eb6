// The resolved options of one service command: the install target (both scopes probed
// with `systemctl show`, one selected with its reason and next action), where the program
// goes, and every daemon setting the unit's command line carries. The installing actions
// also write the chosen values into the in-memory configuration as daemon defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "service/systemd.hpp"

namespace kestovarn::service {

enum class ServiceScope : std::uint8_t { auto_, user, system };
enum class ServiceAction : std::uint8_t { print, ensure, install, uninstall, start, stop, status };
enum class ScopeProbeState : std::uint8_t { healthy, present, missing, permission_denied, unknown };
enum class NextAction : std::uint8_t { reuse, start_or_repair, install, unavailable };

std::string_view as_str(ServiceScope scope);
std::string_view as_str(ScopeProbeState state);
std::string_view as_str(NextAction action);
// "User" or "System".
std::string_view scope_title(SystemdScope scope);
bool is_installing(ServiceAction action);

// The arguments of one service command.
struct ServiceArgs {
    ServiceScope scope = ServiceScope::auto_;
    std::optional<std::string> control;
    std::optional<config::SocketAddr> transport;
    bool no_transport = false;
    std::optional<std::string> token;
    std::optional<config::SocketAddr> tls_transport, quic_transport;
    std::optional<config::Path> tls_cert, tls_key, tls_client_ca;
    std::vector<std::string> report_to;
    std::optional<config::Path> install_dir;
    bool no_copy = false;
    bool json = false;
    bool elevate = false;
    ServiceAction action = ServiceAction::status;
};

struct ScopeProbe {
    std::string service_name{service::service_name};
    nlohmann::json details;
    SystemdScope scope = SystemdScope::user;
    bool exists = false;
    bool healthy = false;
    bool accessible = false;
    bool permission_denied = false;
    ScopeProbeState state = ScopeProbeState::unknown;
};

struct InstallTargetSelection {
    std::vector<SystemdScope> fallback_chain;
    std::vector<ScopeProbe> probe_chain;  // system, then user
    std::string selected_reason;
    ServiceScope requested_scope = ServiceScope::auto_;
    SystemdScope selected_scope = SystemdScope::user;
    SystemdScope preferred_install_scope = SystemdScope::user;
    NextAction next_action = NextAction::install;
};

struct LocalServiceOptions {
    std::optional<config::ConfigFile> config;  // installing actions only
    // The document as read, before the daemon defaults went into `config`: the install's
    // save applies only what differs to config.toml as it is then.
    std::optional<config::ConfigFile> config_read;
    InstallTargetSelection selection;
    std::filesystem::path source_executable;
    std::filesystem::path installed_binary;
    std::string control_endpoint;
    std::vector<std::string> report_to;
    std::filesystem::path config_path;
    std::filesystem::path routes_path;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> tls_cert, tls_key, tls_client_ca;
    std::optional<config::SocketAddr> transport, tls_transport, quic_transport;
    bool system_scope = false;
    bool copy_binary = true;
    ServiceScope requested_scope = ServiceScope::auto_;
    ServiceAction action = ServiceAction::status;
    std::optional<std::filesystem::path> kestovarn_home;  // KESTOVARN_HOME of the installer

    SystemdScope scope() const { return system_scope ? SystemdScope::system : SystemdScope::user; }
};

// Key and value pairs of `systemctl show` output, in order (lines without "=" skipped).
std::vector<std::pair<std::string, std::string>> parse_systemctl_properties(std::string_view text);

// One probe from a `systemctl show` report (the provider command report).
ScopeProbe scope_probe_from_report(SystemdScope scope, std::vector<std::string> args, const nlohmann::json& report);
ScopeProbe probe_scope(SystemdScope scope);

// The selection rules over two probes (system first) and the privilege answer.
InstallTargetSelection select_install_target(ServiceScope requested, std::vector<ScopeProbe> probes, bool privileged);

// Throws "failed to locate current executable", "cannot determine home directory", the
// token generator's, identity's or data directory's error; nothing is written to disk. An
// install's configuration to write, with the daemon defaults it keeps, is `config` of the
// options; `config` itself stays as it is.
LocalServiceOptions select_systemd_install_target(const ServiceArgs& args, const config::ConfigFile& config);

}  // namespace kestovarn::service
