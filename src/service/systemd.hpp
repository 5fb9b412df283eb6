// The systemd and logind backend: one request becomes one D-Bus method call on sd-bus (a
// connection per call, closed before returning), with `systemctl` as the fallback the
// operation runner takes when the call fails. Also the execution reports that say which
// path carried an operation, the unit file location, and the permission-error classifier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::service {

inline constexpr std::string_view unit_name = "kestovarn.service";
inline constexpr std::string_view service_name = "kestovarn";
inline constexpr std::string_view system_unit_dir = "/etc/systemd/system";
inline constexpr std::string_view user_unit_dir = ".config/systemd/user";  // below the home directory
inline constexpr std::string_view default_job_mode = "replace";

enum class ExecutionClass : std::uint8_t { required_provider, fallback_provider, diagnostic_only, self_update, emergency_compat };
enum class ExecutionBackend : std::uint8_t { native_api, dbus, com, own_binary, provider_command, remote_shell_bootstrap };
std::string_view as_str(ExecutionClass value);
std::string_view as_str(ExecutionBackend value);

struct ExternalAction {
    ExecutionClass execution_class = ExecutionClass::required_provider;
    std::string execution_backend;
    bool fallback_used = false;
    std::optional<std::string> reason;
    std::optional<std::string> repair_action;
};
// class, execution_backend, fallback_used; reason and repair_action only when present.
nlohmann::json execution_backend_json(const ExternalAction& action);

struct ProviderExecutionReport {
    bool ok = false;
    ExecutionBackend execution_backend = ExecutionBackend::dbus;
    bool native_api_available = false;
    bool fallback_used = false;
    nlohmann::json external_action;
    ExecutionClass execution_class = ExecutionClass::required_provider;
    std::string reason;
    std::optional<std::string> repair_action;
    std::optional<std::string> status;
    std::optional<std::string> message;
    std::optional<nlohmann::json> details;

    // Absent optional members have no key.
    nlohmann::json to_json() const;
};

enum class SystemdOperation : std::uint8_t { reload, start, stop, restart, enable, disable, status, set_user_linger };
enum class SystemdScope : std::uint8_t { user, system };
std::string_view as_str(SystemdScope scope);
// "Reload", "StartUnit", ... "SetUserLinger".
std::string_view dbus_method(SystemdOperation operation);

struct SystemdDbusRequest {
    SystemdOperation operation = SystemdOperation::reload;
    SystemdScope scope = SystemdScope::user;
    std::optional<std::string> unit;
    std::optional<std::string> mode;  // absent: "replace"
    std::optional<std::uint32_t> user_linger_uid;
};

// The session bus address: DBUS_SESSION_BUS_ADDRESS unchanged, else
// "unix:path={XDG_RUNTIME_DIR or /run/user/{euid}}/bus"; a variable that is not valid
// UTF-8 counts as unset.
std::string session_bus_address();

// One method call; blocks until the reply. Throws the step's message with the D-Bus error
// as its cause ("failed to connect to user/session D-Bus", "failed to call StartUnit for
// kestovarn.service", ...).
ProviderExecutionReport systemd_dbus_operation(const SystemdDbusRequest& request);
ProviderExecutionReport dbus_backend_report(const SystemdDbusRequest& request);

// D-Bus first; on an error or a report without ok, a warning on standard error and a WARN
// event, then `systemctl` with `fallback_arguments`. Throws only the fallback's error.
void run_systemd_operation(const SystemdDbusRequest& request, const std::vector<std::string>& fallback_arguments);

// System: /etc/systemd/system/kestovarn.service for a privileged process, else "installing
// a system service requires root privileges; rerun as administrator/root or use --scope
// user". User: {home}/.config/systemd/user/kestovarn.service, the directory created.
std::filesystem::path systemd_unit_location(SystemdScope scope);

// The lower-cased text names a refused permission ("access is denied", "access denied",
// "permission denied", "not permitted").
bool is_dbus_permission_error(std::string_view text);

}  // namespace kestovarn::service
