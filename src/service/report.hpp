// The service reports built from facts already gathered: the provider capability report
// (D-Bus status of the unit, else `systemctl status`), the lifecycle decoration of a
// command's result, the install report, the install scope resolution, the broker view,
// the manager view, the selected control endpoint and the per-scope candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy/lifecycle.hpp"
#include "service/options.hpp"

namespace kestovarn::service {

inline constexpr std::string_view system_broker_endpoint = "unix:///run/kestovarn/control.sock";
inline constexpr std::string_view legacy_tcp_endpoint = "tcp://127.0.0.1:19081";

// The local daemon as a lifecycle target.
deploy::LifecycleTarget local_service_target(const LocalServiceOptions& options);
deploy::LifecycleOperation lifecycle_operation(ServiceAction action);

// D-Bus GetUnit of kestovarn.service in the scope; when that fails, `systemctl [--user]
// status --no-pager kestovarn.service` through the provider command report. Blocks.
nlohmann::json provider_capability_report(bool system_scope);

nlohmann::json service_lifecycle_report(nlohmann::json result, const LocalServiceOptions& options);
// The install report of this process's log (a healthy default when it holds nothing).
nlohmann::json service_install_report(const LocalServiceOptions& options);

nlohmann::json install_scope_selection_json(const InstallTargetSelection& selection);

// "named-pipe", "unix" or "tcp" by prefix.
std::string_view endpoint_kind(std::string_view endpoint);

struct ServiceBrokerInputs {
    std::string configured_endpoint;
    std::string default_endpoint;
    std::string system_broker_endpoint{service::system_broker_endpoint};
    std::vector<ScopeProbe> probes;
    bool system_scope = false;
    bool daemon_reachable = false;
    bool persistent_installed_or_registered = false;
    bool system_scope_without_privilege = false;
    bool privileged = false;
};
nlohmann::json service_broker_report(const ServiceBrokerInputs& inputs);

struct ManagerStatusInputs {
    std::string kind;
    std::string lifecycle_provider;
    std::string lifecycle_role;
    std::string service_name{service::service_name};
    ServiceScope requested_scope = ServiceScope::auto_;
    bool system_scope = false;
    std::string selected_reason;
    NextAction resolution_next_action = NextAction::install;
    std::vector<SystemdScope> fallback_chain;
    bool persistent_installed_or_registered = false;
    bool daemon_reachable = false;
};
nlohmann::json default_daemon_endpoint_status(const ManagerStatusInputs& inputs);
nlohmann::json selected_control_status(const std::string& configured, const std::string& default_endpoint,
                                       bool daemon_reachable);
nlohmann::json control_endpoint_candidates(const std::vector<ScopeProbe>& probes, bool system_scope,
                                           const std::string& configured, const std::string& binary_path);

}  // namespace kestovarn::service
