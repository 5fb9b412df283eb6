#include "service/systemd.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/or_null.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "service/provider.hpp"

namespace kestovarn::service {

using nlohmann::json;

namespace {

constexpr std::string_view systemd_destination = "org.freedesktop.systemd1";
constexpr std::string_view systemd_path = "/org/freedesktop/systemd1";
constexpr std::string_view systemd_interface = "org.freedesktop.systemd1.Manager";
constexpr std::string_view logind_destination = "org.freedesktop.login1";
constexpr std::string_view logind_path = "/org/freedesktop/login1";
constexpr std::string_view logind_interface = "org.freedesktop.login1.Manager";

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Throws `message` caused by the OS error of a negative sd-bus return.
[[noreturn]] void fail_errno(int r, const std::string& message) {
    try {
        common::throw_errno(-r, "sd-bus");
    } catch (...) {
        common::rethrow_with_context(message);
    }
}

Bus connect_system() {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_system(&bus); r < 0) fail_errno(r, "failed to connect to system D-Bus");
    return Bus(bus);
}

Bus connect_session() {
    const std::string message = "failed to connect to user/session D-Bus";
    sd_bus* raw = nullptr;
    if (int r = sd_bus_new(&raw); r < 0) fail_errno(r, message);
    Bus bus(raw);
    const auto address = session_bus_address();
    if (int r = sd_bus_set_address(bus.get(), address.c_str()); r < 0) fail_errno(r, message);
    sd_bus_set_bus_client(bus.get(), 1);
    if (int r = sd_bus_start(bus.get()); r < 0) fail_errno(r, message);
    return bus;
}

struct Target {
    std::string_view destination, path, interface;
};

Message new_call(sd_bus* bus, const Target& t, std::string_view method, std::string_view proxy_message) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, std::string(t.destination).c_str(), std::string(t.path).c_str(),
                                           std::string(t.interface).c_str(), std::string(method).c_str());
    if (r < 0) fail_errno(r, std::string(proxy_message));
    return Message(raw);
}

void append_or_fail(int r, const std::string& message) {
    if (r < 0) fail_errno(r, message);
}

// Sends the call and waits for its reply; a D-Bus error reply becomes "{name}: {text}".
void call(sd_bus* bus, sd_bus_message* m, const std::string& message) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus, m, 0, &error, &reply);
    sd_bus_message_unref(reply);
    if (r >= 0) {
        sd_bus_error_free(&error);
        return;
    }
    if (sd_bus_error_is_set(&error)) {
        auto cause = fmt::format("{}: {}", error.name, error.message ? error.message : "");
        sd_bus_error_free(&error);
        common::throw_with_cause(message, cause);
    }
    sd_bus_error_free(&error);
    fail_errno(r, message);
}

std::string_view operation_word(SystemdOperation op) {
    constexpr std::string_view words[] = {"reload", "start", "stop", "restart", "enable", "disable", "status", "set_user_linger"};
    return words[static_cast<std::size_t>(op)];
}

}  // namespace

std::string_view as_str(ExecutionClass value) {
    constexpr std::string_view words[] = {"required_provider", "fallback_provider", "diagnostic_only", "self_update",
                                          "emergency_compat"};
    return words[static_cast<std::size_t>(value)];
}

std::string_view as_str(ExecutionBackend value) {
    constexpr std::string_view words[] = {"native_api", "dbus", "com", "own_binary", "provider_command",
                                          "remote_shell_bootstrap"};
    return words[static_cast<std::size_t>(value)];
}

std::string_view as_str(SystemdScope scope) { return scope == SystemdScope::system ? "system" : "user"; }

std::string_view dbus_method(SystemdOperation operation) {
    constexpr std::string_view methods[] = {"Reload", "StartUnit", "StopUnit", "RestartUnit", "EnableUnitFiles",
                                            "DisableUnitFiles", "GetUnit", "SetUserLinger"};
    return methods[static_cast<std::size_t>(operation)];
}

json execution_backend_json(const ExternalAction& action) {
    json out = {{"class", as_str(action.execution_class)},
                {"execution_backend", action.execution_backend},
                {"fallback_used", action.fallback_used}};
    if (action.reason) out["reason"] = *action.reason;
    if (action.repair_action) out["repair_action"] = *action.repair_action;
    return out;
}

json ProviderExecutionReport::to_json() const {
    json out = {{"ok", ok},
                {"execution_backend", as_str(execution_backend)},
                {"native_api_available", native_api_available},
                {"fallback_used", fallback_used},
                {"external_action", external_action},
                {"class", as_str(execution_class)},
                {"reason", reason}};
    if (repair_action) out["repair_action"] = *repair_action;
    if (status) out["status"] = *status;
    if (message) out["message"] = *message;
    if (details) out["details"] = *details;
    return out;
}

namespace {

// A variable that is set and valid text; any other counts as unset.
const char* text_env(const char* name) {
    const char* value = std::getenv(name);
    return value && common::is_valid_utf8(value) ? value : nullptr;
}

}  // namespace

std::string session_bus_address() {
    if (const char* address = text_env("DBUS_SESSION_BUS_ADDRESS")) return address;
    const char* runtime = text_env("XDG_RUNTIME_DIR");
    const auto dir = runtime ? std::string(runtime) : fmt::format("/run/user/{}", ::geteuid());
    return fmt::format("unix:path={}/bus", dir);
}

ProviderExecutionReport dbus_backend_report(const SystemdDbusRequest& request) {
    const bool linger = request.operation == SystemdOperation::set_user_linger;
    const auto method = dbus_method(request.operation);
    const auto reason = fmt::format("run {} through systemd/logind D-Bus", method);
    ProviderExecutionReport report;
    report.ok = true;
    report.execution_backend = ExecutionBackend::dbus;
    report.native_api_available = true;
    report.reason = reason;
    report.external_action = execution_backend_json({ExecutionClass::required_provider, "dbus", false, reason, std::nullopt});
    report.details = json{
        {"execution_backend", "dbus"},
        {"bus", linger || request.scope == SystemdScope::system ? "system" : "session"},
        {"destination", linger ? logind_destination : systemd_destination},
        {"interface", linger ? logind_interface : systemd_interface},
        {"method", method},
        {"unit", common::or_null(request.unit)},
        {"scope", as_str(request.scope)},
        {"operation", operation_word(request.operation)},
        {"user_linger_uid", common::or_null(request.user_linger_uid)},
    };
    return report;
}

ProviderExecutionReport systemd_dbus_operation(const SystemdDbusRequest& request) {
    if (request.operation == SystemdOperation::set_user_linger) {
        sd_bus* raw = nullptr;
        if (int r = sd_bus_open_system(&raw); r < 0) fail_errno(r, "failed to connect to system D-Bus for logind");
        Bus bus(raw);
        if (!request.user_linger_uid) throw common::Error("SetUserLinger requires a uid");
        auto m = new_call(bus.get(), {logind_destination, logind_path, logind_interface}, "SetUserLinger",
                          "failed to create logind D-Bus proxy");
        const std::string failed = "failed to call logind SetUserLinger";
        append_or_fail(sd_bus_message_append(m.get(), "ubb", *request.user_linger_uid, 1, 0), "failed to create logind D-Bus proxy");
        call(bus.get(), m.get(), failed);
        auto report = dbus_backend_report(request);
        report.status = "linger_enabled";
        return report;
    }
    auto bus = request.scope == SystemdScope::system ? connect_system() : connect_session();
    const auto method = std::string(dbus_method(request.operation));
    auto m = new_call(bus.get(), {systemd_destination, systemd_path, systemd_interface}, method,
                      "failed to create systemd D-Bus proxy");
    const std::string unit = request.unit.value_or("");
    const auto require_unit = [&](std::string_view missing) {
        if (!request.unit) throw common::Error(std::string(missing));
    };
    const std::string build_failed = "failed to create systemd D-Bus proxy";
    std::string failed;
    switch (request.operation) {
        case SystemdOperation::reload: failed = "failed to reload systemd manager through D-Bus"; break;
        case SystemdOperation::start:
        case SystemdOperation::stop:
        case SystemdOperation::restart: {
            require_unit("unit operation requires unit");
            const auto mode = request.mode.value_or(std::string(default_job_mode));
            append_or_fail(sd_bus_message_append(m.get(), "ss", unit.c_str(), mode.c_str()), build_failed);
            failed = fmt::format("failed to call {} for {}", method, unit);
            break;
        }
        case SystemdOperation::enable:
        case SystemdOperation::disable: {
            const bool enable = request.operation == SystemdOperation::enable;
            require_unit(enable ? "enable requires unit" : "disable requires unit");
            append_or_fail(sd_bus_message_append(m.get(), "as", 1, unit.c_str()), build_failed);
            append_or_fail(enable ? sd_bus_message_append(m.get(), "bb", 0, 1) : sd_bus_message_append(m.get(), "b", 0),
                           build_failed);
            failed = enable ? fmt::format("failed to enable {} through D-Bus", unit) : fmt::format("failed to disable {} through D-Bus", unit);
            break;
        }
        case SystemdOperation::status:
            require_unit("status requires unit");
            append_or_fail(sd_bus_message_append(m.get(), "s", unit.c_str()), build_failed);
            failed = fmt::format("failed to query {} through D-Bus", unit);
            break;
        case SystemdOperation::set_user_linger: break;
    }
    call(bus.get(), m.get(), failed);
    return dbus_backend_report(request);
}

void run_systemd_operation(const SystemdDbusRequest& request, const std::vector<std::string>& fallback_arguments) {
    static const auto log = common::logger("kestovarn::service::platform::systemd");
    try {
        auto report = systemd_dbus_operation(request);
        if (report.ok) return;
        const auto status = report.status.value_or("operation");
        log->warn("systemd D-Bus provider was not successful; falling back to provider command execution_backend=provider_command "
                  "fallback_used=true provider=systemd native_backend=systemd_dbus status={} fallback_program={}",
                  status, systemctl_program);
        std::fputs(fmt::format("warning: systemd D-Bus {} was not successful; falling back to {}\n", status,
                               systemctl_program).c_str(), stderr);
    } catch (const std::exception& e) {
        log->warn("systemd D-Bus provider failed; falling back to provider command execution_backend=provider_command "
                  "fallback_used=true provider=systemd native_backend=systemd_dbus error={} fallback_program={}",
                  e.what(), systemctl_program);
        std::fputs(fmt::format("warning: systemd D-Bus {} failed: {}; falling back to {}\n", dbus_method(request.operation),
                               e.what(), systemctl_program).c_str(), stderr);
    }
    run_provider_command_checked(systemctl_program, fallback_arguments);
}

std::filesystem::path systemd_unit_location(SystemdScope scope) {
    if (scope == SystemdScope::system) {
        if (!check_unix_service_privilege())
            throw common::Error("installing a system service requires root privileges; rerun as administrator/root or use --scope user");
        return std::filesystem::path(system_unit_dir) / unit_name;
    }
    auto home = common::home_dir();
    if (!home) throw common::Error("cannot determine home directory");
    auto dir = *home / user_unit_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) common::throw_errno(ec.value(), fmt::format("failed to create {}", dir.string()));
    return dir / unit_name;
}

bool is_dbus_permission_error(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view phrase : {"access is denied", "access denied", "permission denied", "not permitted"})
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace kestovarn::service
