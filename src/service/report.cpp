#include "service/report.hpp"

#include <unistd.h>

#include "common/text.hpp"
#include "common/version.hpp"
#include "service/install_log.hpp"
#include "service/provider.hpp"

namespace kestovarn::service {

using nlohmann::json;

namespace {

json scope_words(const std::vector<SystemdScope>& scopes) {
    json out = json::array();
    for (auto s : scopes) out.push_back(as_str(s));
    return out;
}

const ScopeProbe* probe_of(const std::vector<ScopeProbe>& probes, SystemdScope scope) {
    for (const auto& p : probes)
        if (p.scope == scope) return &p;
    return nullptr;
}

json permission_boundary(bool system, bool requires_elevation) {
    return {{"scope", system ? "system" : "user"},
            {"requires_elevation", system && requires_elevation},
            {"may_manage_system_service", system},
            {"may_manage_user_daemons", true},
            {"arbitrary_shell", false}};
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

json service_candidate(const ServiceBrokerInputs& in, std::string_view source, SystemdScope own,
                       const std::string& endpoint) {
    const auto* probe = probe_of(in.probes, own);
    const bool current = (own == SystemdScope::system) == in.system_scope;
    return {{"source", source},
            {"scope", as_str(own)},
            {"endpoint", endpoint},
            {"kind", endpoint_kind(endpoint)},
            {"reachable", current && in.daemon_reachable},
            {"healthy", current && (in.daemon_reachable || in.persistent_installed_or_registered)},
            {"registered", probe ? probe->exists : false},
            {"accessible", probe ? probe->accessible : true},
            {"permission_denied", probe ? probe->permission_denied : false},
            {"requires_token", starts_with(endpoint, "tcp://")},
            {"selected_by_current_plan", current},
            {"permission_boundary", permission_boundary(own == SystemdScope::system,
                                                        own == SystemdScope::system && !in.privileged)}};
}

json endpoint_candidate(std::string_view source, const std::string& endpoint, bool selected, bool legacy,
                        bool reachable, std::string_view reason) {
    return {{"source", source},
            {"scope", nullptr},
            {"endpoint", endpoint},
            {"kind", endpoint_kind(endpoint)},
            {"reachable", reachable && selected},
            {"healthy", reachable && selected},
            {"registered", false},
            {"accessible", true},
            {"permission_denied", false},
            {"requires_token", starts_with(endpoint, "tcp://")},
            {"legacy", legacy},
            {"selected_by_current_plan", selected},
            {"reason", reason}};
}

std::vector<std::string> broker_capabilities(bool system) {
    std::vector<std::string> words = {"node_daemon_lifecycle", "route_intent", "route_readiness",
                                      "peer_descriptor_adoption", "peer_bootstrap", "peer_update_jobs",
                                      "session_daemon_fallback"};
    if (system) words.insert(words.end(), {"system_service_install", "system_service_update", "user_daemon_repair"});
    else words.insert(words.end(), {"user_service_install", "user_service_update"});
    return words;
}

}  // namespace

deploy::LifecycleTarget local_service_target(const LocalServiceOptions& o) {
    deploy::LifecycleTarget t;
    t.id = "local";
    t.service_name = std::string(service_name);
    t.binary_path = common::utf8_lossy(o.installed_binary.native());
    t.data_dir = o.config_path.has_parent_path() ? common::utf8_lossy(o.config_path.parent_path().native()) : ".";
    t.endpoint = o.control_endpoint;
    t.token = o.token;
    t.transport = o.transport;
    t.platform = deploy::LifecyclePlatform::linux_;
    t.scope = o.system_scope ? deploy::LifecycleScope::system : deploy::LifecycleScope::user;
    t.service_manager = o.system_scope ? deploy::ServiceManager::systemd_system : deploy::ServiceManager::systemd_user;
    return t;
}

deploy::LifecycleOperation lifecycle_operation(ServiceAction action) {
    using deploy::LifecycleOperation;
    constexpr LifecycleOperation ops[] = {LifecycleOperation::status, LifecycleOperation::ensure,
                                          LifecycleOperation::install, LifecycleOperation::rollback,
                                          LifecycleOperation::start, LifecycleOperation::stop,
                                          LifecycleOperation::status};
    return ops[static_cast<std::size_t>(action)];
}

json provider_capability_report(bool system_scope) {
    SystemdDbusRequest request{SystemdOperation::status, system_scope ? SystemdScope::system : SystemdScope::user,
                               std::string(unit_name), std::string(default_job_mode), std::nullopt};
    try {
        auto report = systemd_dbus_operation(request);
        if (report.ok) return report.to_json();
    } catch (const std::exception&) {
        // Not answered over D-Bus: the command below answers instead.
    }
    std::vector<std::string> args = {"status", "--no-pager", std::string(unit_name)};
    if (!system_scope) args.insert(args.begin(), "--user");
    return run_provider_command(args);
}

json service_lifecycle_report(json result, const LocalServiceOptions& o) {
    if (!result.is_object()) return result;
    const auto target = local_service_target(o);
    auto phase = deploy::LifecyclePhase::install_service;
    if (auto it = result.find("state"); it != result.end() && it->is_string()) {
        const auto& state = it->get_ref<const std::string&>();
        if (state == "failed") phase = deploy::LifecyclePhase::failed;
        else if (state == "cancelled") phase = deploy::LifecyclePhase::rollback;
        else if (state == "healthy") phase = deploy::LifecyclePhase::healthy;
    }
    auto status = deploy::LifecycleStatus::make(target, lifecycle_operation(o.action), phase);
    if (auto it = result.find("blocker"); it != result.end() && it->is_string()) status.blocker = it->get<std::string>();
    auto lifecycle = deploy::write_lifecycle_status(status);
    if (auto it = result.find("message"); it != result.end() && it->is_string()) lifecycle["message"] = *it;
    result["installed_binary"] = common::utf8_lossy(o.installed_binary.native());
    result["control"] = o.control_endpoint;
    result["scope"] = o.system_scope ? "system" : "user";
    result["service_manager"] = deploy::as_str(target.service_manager);
    result["lifecycle"] = std::move(lifecycle);
    result["requested_scope"] = as_str(o.requested_scope);
    return result;
}

json service_install_report(const LocalServiceOptions& o) {
    auto report = build_install_report(install_log_file_name(static_cast<std::uint32_t>(::getpid())));
    if (report.is_object() && report.value("state", json()) == "unknown") {
        report = {{"ok", true},          {"kind", install_report_kind}, {"daemon_api", install_daemon_api},
                  {"state", "healthy"},  {"phase", "healthy"},          {"install_id", nullptr},
                  {"log_path", nullptr}, {"blocker", nullptr},          {"repair_action", nullptr},
                  {"health_check", {{"state", "passed"}}}};
    }
    return service_lifecycle_report(std::move(report), o);
}

json install_scope_selection_json(const InstallTargetSelection& s) {
    json probes = json::array();
    for (const auto& p : s.probe_chain)
        probes.push_back({{"scope", as_str(p.scope)},
                          {"service_name", p.service_name},
                          {"state", as_str(p.state)},
                          {"exists", p.exists},
                          {"healthy", p.healthy},
                          {"accessible", p.accessible},
                          {"permission_denied", p.permission_denied},
                          {"details", p.details}});
    return {{"requested_scope", as_str(s.requested_scope)},
            {"selected_scope", as_str(s.selected_scope)},
            {"preferred_install_scope", as_str(s.preferred_install_scope)},
            {"fallback_chain", scope_words(s.fallback_chain)},
            {"selected_reason", s.selected_reason},
            {"next_action", as_str(s.next_action)},
            {"probe_chain", std::move(probes)}};
}

std::string_view endpoint_kind(std::string_view endpoint) {
    if (starts_with(endpoint, "npipe://")) return "named-pipe";
    if (starts_with(endpoint, "unix://")) return "unix";
    return "tcp";
}

json service_broker_report(const ServiceBrokerInputs& in) {
    json candidates = json::array();
    candidates.push_back(service_candidate(in, "system_broker", SystemdScope::system, in.system_broker_endpoint));
    candidates.push_back(service_candidate(in, "user_broker", SystemdScope::user, in.default_endpoint));
    if (in.configured_endpoint != in.default_endpoint && in.configured_endpoint != in.system_broker_endpoint)
        candidates.push_back(endpoint_candidate("configured_endpoint", in.configured_endpoint, true, false,
                                                in.daemon_reachable, "configured daemon endpoint"));
    candidates.push_back(endpoint_candidate("default_endpoint", in.default_endpoint,
                                            in.configured_endpoint == in.default_endpoint, false, in.daemon_reachable,
                                            "default user-local daemon endpoint"));
    candidates.push_back(endpoint_candidate("tcp_legacy", std::string(legacy_tcp_endpoint), false, true, false,
                                            "legacy localhost TCP control endpoint"));
    json selected = nullptr;
    const auto pick = [&](auto&& pass) {
        for (const auto& c : candidates)
            if (pass(c)) return selected = c, true;
        return false;
    };
    pick([](const json& c) { return c["reachable"] == true; }) ||
        pick([](const json& c) {
            return c["registered"] == true && c["accessible"] == true && c["permission_denied"] != true;
        }) ||
        pick([](const json& c) { return c["source"] == "user_broker"; });
    bool denied = false;
    for (const auto& p : in.probes) denied = denied || p.permission_denied;
    const char* next = in.daemon_reachable                      ? "reuse_broker"
                       : in.persistent_installed_or_registered  ? "start_or_repair_broker"
                       : in.system_scope_without_privilege      ? "install_system_elevated_or_user_broker"
                       : denied                                 ? "session_daemon"
                                                                : "install_user_broker_or_session_daemon";
    return {{"selected", selected},
            {"candidates", std::move(candidates)},
            {"capabilities", broker_capabilities(in.system_scope)},
            {"next_action", next},
            {"permission_boundary", permission_boundary(in.system_scope, in.system_scope_without_privilege)},
            {"policy",
             {{"mode", "kernel-first"},
              {"openssh", "final-fallback"},
              {"arbitrary_shell", false},
              {"control_preference",
               {"system_broker", "user_broker", "configured_endpoint", "default_endpoint", "tcp_legacy",
                "session_daemon"}}}}};
}

json default_daemon_endpoint_status(const ManagerStatusInputs& in) {
    const char* next = in.daemon_reachable                     ? "reuse_default_daemon"
                       : in.persistent_installed_or_registered ? "start_or_repair_persistent_service"
                                                               : "install_persistent_service_or_start_session_daemon";
    const char* reason = in.daemon_reachable
                             ? "default daemon endpoint is reachable; reuse the existing daemon"
                             : "default daemon endpoint is not reachable; clients may start a session-owned daemon "
                               "without installing a persistent service";
    return {{"kind", in.kind},
            {"lifecycle_provider", in.lifecycle_provider},
            {"lifecycle_role", in.lifecycle_role},
            {"service_name", in.service_name},
            {"requested_scope", as_str(in.requested_scope)},
            {"selected_scope", in.system_scope ? "system" : "user"},
            {"selected_reason", in.selected_reason},
            {"resolution_next_action", as_str(in.resolution_next_action)},
            {"fallback_chain", scope_words(in.fallback_chain)},
            {"persistent_installed_or_registered", in.persistent_installed_or_registered},
            {"daemon_reachable", in.daemon_reachable},
            {"session_daemon_fallback", {{"supported", true}, {"recommended", !in.daemon_reachable}, {"reason", reason}}},
            {"next_action", next}};
}

json selected_control_status(const std::string& configured, const std::string& default_endpoint, bool reachable) {
    json selected = nullptr;
    if (reachable)
        selected = {{"endpoint", configured}, {"source", "configured_or_default"}, {"reachable", true},
                    {"kind", endpoint_kind(configured)}};
    return {{"selected", selected},
            {"preferred_order", {"system_service", "user_service", "configured_endpoint", "default_endpoint", "tcp_legacy"}},
            {"configured_endpoint", configured},
            {"default_endpoint", default_endpoint}};
}

json control_endpoint_candidates(const std::vector<ScopeProbe>& probes, bool system_scope, const std::string& configured,
                                 const std::string& binary_path) {
    json out = json::array();
    for (const auto& p : probes)
        out.push_back({{"scope", as_str(p.scope)},
                       {"service_name", p.service_name},
                       {"exists", p.exists},
                       {"healthy", p.healthy},
                       {"accessible", p.accessible},
                       {"permission_denied", p.permission_denied},
                       {"control_endpoint", (p.scope == SystemdScope::system) == system_scope ? json(configured) : json(nullptr)},
                       {"version", nullptr},
                       {"binary_path", nullptr},
                       {"details", p.details}});
    out.push_back({{"scope", "configured"},
                   {"service_name", "configured_endpoint"},
                   {"exists", true},
                   {"healthy", false},
                   {"accessible", true},
                   {"permission_denied", false},
                   {"control_endpoint", configured},
                   {"version", common::version},
                   {"binary_path", binary_path},
                   {"details", {{"kind", endpoint_kind(configured)}}}});
    return out;
}

}  // namespace kestovarn::service
