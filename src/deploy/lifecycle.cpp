#include "deploy/lifecycle.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"

namespace kestovarn::deploy {

namespace {

constexpr std::string_view phase_names[] = {"prepare",       "inspect_descriptor", "dependency_check", "stage_binary",
                                            "write_config",  "install_service",    "start_service",    "health_probe",
                                            "record",        "healthy",            "repairing",        "rollback",
                                            "failed"};
constexpr std::string_view operation_names[] = {"install", "ensure", "start", "stop", "status", "repair", "rollback"};
constexpr std::string_view manager_names[] = {"windows_scm_system", "windows_schtasks_user", "systemd_user",
                                              "systemd_system",     "launchd_user",          "launchd_system",
                                              "nohup_supervisor"};
constexpr std::string_view platform_names[] = {"windows", "linux", "macos", "unknown"};
constexpr std::string_view scope_names[] = {"user", "system", "managed", "none"};
constexpr std::string_view step_names[] = {"run_command", "stage_binary",    "write_artifact", "read_artifact",
                                           "probe_tcp",   "service_control", "noop"};

template <class E, std::size_t N>
std::string_view lookup(const std::string_view (&table)[N], E value) {
    return table[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view as_str(LifecyclePhase v) { return lookup(phase_names, v); }
std::string_view as_str(LifecycleOperation v) { return lookup(operation_names, v); }
std::string_view as_str(ServiceManager v) { return lookup(manager_names, v); }
std::string_view as_str(LifecyclePlatform v) { return lookup(platform_names, v); }
std::string_view as_str(LifecycleScope v) { return lookup(scope_names, v); }
std::string_view as_str(ServiceControlAction v) { return ssh::service_control_action_name(v); }

std::string_view step_name(const LifecycleStep& step) { return step_names[step.index()]; }

StepFailure StepFailure::from_command_output(LifecyclePhase phase, std::string_view action,
                                             const LifecycleCommandOutput& output) {
    StepFailure f;
    f.blocker = fmt::format("{}_failed", as_str(phase));
    f.message = std::string(common::trim_unicode_space(output.stderr_text));
    if (f.message.empty()) f.message = std::string(common::trim_unicode_space(output.stdout_text));
    f.exit_status = output.status;
    f.action = std::string(action);
    f.phase = phase;
    return f;
}

LifecycleStatus LifecycleStatus::make(const LifecycleTarget& target, LifecycleOperation operation,
                                      LifecyclePhase phase) {
    LifecycleStatus s;
    s.target = target.id;
    s.state = std::string(as_str(phase));
    s.phase = phase;
    s.role = target.is_remote_peer ? "remote_peer" : "local_daemon";
    s.platform = std::string(as_str(target.platform));
    s.scope = std::string(as_str(target.scope));
    s.operation = std::string(as_str(operation));
    s.provider = std::string(as_str(target.service_manager));
    s.service_manager = s.provider;
    s.service_name = target.service_name;
    s.updated_at_unix = common::unix_now_secs();
    return s;
}

void mark_lifecycle_failed(LifecycleStatus& status, const StepFailure& failure) {
    status.state = "failed";
    status.phase = LifecyclePhase::failed;
    status.blocker = failure.blocker;
    status.last_error = failure.message;
}

nlohmann::json write_lifecycle_status(const LifecycleStatus& s) {
    try {
        nlohmann::json j = nlohmann::json::object();
        const auto put = [&j](const char* key, const std::optional<std::string>& v) {
            if (v) j[key] = *v;
        };
        j["target"] = s.target;
        j["state"] = s.state;
        j["phase"] = std::string(as_str(s.phase));
        put("role", s.role);
        put("platform", s.platform);
        put("scope", s.scope);
        put("operation", s.operation);
        put("provider", s.provider);
        put("service_name", s.service_name);
        put("service_manager", s.service_manager);
        if (!s.artifacts.empty()) j["artifacts"] = s.artifacts;
        if (s.health_probe) j["health_probe"] = *s.health_probe;
        if (!s.dependencies.empty()) {
            auto list = nlohmann::json::array();
            for (const auto& d : s.dependencies) {
                nlohmann::json entry = {{"name", d.name}, {"classification", d.classification}, {"state", d.state}};
                if (d.message) entry["message"] = *d.message;
                if (d.blocker) entry["blocker"] = *d.blocker;
                if (d.repair_action) entry["repair_action"] = *d.repair_action;
                list.push_back(std::move(entry));
            }
            j["dependencies"] = std::move(list);
        }
        put("blocker", s.blocker);
        put("last_error", s.last_error);
        if (s.retry_after_ms) j["retry_after_ms"] = *s.retry_after_ms;
        j["recovery_attempts"] = s.recovery_attempts;
        j["updated_at_unix"] = s.updated_at_unix;
        return common::redact_json_value(j);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace kestovarn::deploy
