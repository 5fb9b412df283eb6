#include "daemon/repair.hpp"

#include <array>

#include "daemon/blocker_codes.hpp"

namespace kestovarn::daemon {

namespace {

namespace json = common::json;

constexpr std::uint64_t retry_soon_ms = 1000;
constexpr std::string_view elevated_install = "kestovarn daemon install --scope system --elevate";

struct ActionRow {
    std::string_view id;
    std::string_view label;
    std::string_view kind;
    std::optional<std::string_view> command;
    bool interactive_elevated;  // both flags are equal in every entry
    std::optional<std::uint64_t> retry_after_ms;
    std::string_view message;
};

constexpr std::array<ActionRow, 11> actions{{
    {"retry_remote_handoff", "Retry remote handoff", "proxy_session_retry", "kestovarn doctor --json --report", false,
     retry_soon_ms, "The daemon will retry once; collect a report if the remote port stays unavailable."},
    {"repair_ssh_auth", "Repair SSH authentication", "ssh_auth", "ssh-add <identity-file>", false, std::nullopt,
     "Make the same identity available to the Windows OpenSSH agent/Pageant or use an unencrypted identity file."},
    {"retry_daemon_install", "Retry daemon install", "daemon_install", elevated_install, true, std::nullopt,
     "The elevated install was cancelled before the daemon could be repaired."},
    {"install_daemon", "Install kestovarn daemon", "daemon_install", elevated_install, true, retry_soon_ms,
     "Install or start the system daemon, then retry the proxy session."},
    {"run_elevated_install", "Run elevated install", "daemon_install", elevated_install, true, std::nullopt,
     "This action needs an interactive elevation prompt."},
    // The command names the three options apply-settings cannot run without.
    {"rerun_apply_settings", "Apply remote settings again", "remote_setup",
     "kestovarn vscode apply-settings --target <target> --workspace <workspace> --proxy-url <proxy-url> --json", false,
     std::nullopt, "Rerun daemon-owned remote setup after checking the report."},
    {"use_emergency_external_ssh", "Use explicit external SSH compatibility", "emergency_compat", std::nullopt, false,
     std::nullopt,
     "The built-in SSH client found an OpenSSH configuration directive it does not support; allow external SSH "
     "explicitly to use it."},
    {"repair_daemon_acl", "Repair daemon permissions", "daemon_reinstall", elevated_install, true, retry_soon_ms,
     "Reinstall the daemon to repair the private control endpoint ACL."},
    {"reinstall_stale_daemon", "Repair stale daemon configuration", "daemon_reinstall", elevated_install, true,
     std::nullopt, "The running daemon is using stale token-based control; reinstall to migrate it."},
    {"repair_remote_peer", "Repair remote peer", "remote_peer_repair", "kestovarn doctor --json --report --target <target>",
     false, retry_soon_ms, "Collect a daemon report, then retry the daemon-owned remote peer install."},
    {"restart_conflicting_route", "Restart conflicting route", "route_repair", "kestovarn down --target <target> --json",
     false, std::nullopt, "Stop or adopt the existing daemon-owned route, then retry."},
}};

struct ClassRow {
    std::string_view failure_class;
    std::string_view action;
};

constexpr std::array<ClassRow, 14> classes{{
    {blocker::handoff_timeout, "retry_remote_handoff"},
    {blocker::remote_port_refused, "retry_remote_handoff"},
    {blocker::remote_port_not_ready, "retry_remote_handoff"},
    {blocker::ssh_auth_failed, "repair_ssh_auth"},
    {blocker::cancelled_by_user, "retry_daemon_install"},
    {blocker::daemon_unavailable, "install_daemon"},
    {blocker::requires_elevation, "run_elevated_install"},
    {blocker::remote_setup_failed, "rerun_apply_settings"},
    {blocker::ssh_config_unsupported, "use_emergency_external_ssh"},
    {blocker::daemon_pipe_access_denied, "repair_daemon_acl"},
    {blocker::invalid_node_control_token, "reinstall_stale_daemon"},
    {blocker::node_control_token_required, "reinstall_stale_daemon"},
    {blocker::remote_peer_install_failed, "repair_remote_peer"},
    {blocker::route_already_running_different_spec, "restart_conflicting_route"},
}};

RepairAction make_action(const ActionRow& row) {
    RepairAction a;
    a.id = row.id;
    a.label = row.label;
    a.kind = row.kind;
    if (row.command) a.command = std::string(*row.command);
    a.interactive = row.interactive_elevated;
    a.requires_elevation = row.interactive_elevated;
    a.retry_after_ms = row.retry_after_ms;
    a.message = std::string(row.message);
    return a;
}

const std::array<json::Field<RepairAction>, 8> fields{{
    {"id", true, false, [](RepairAction& r, json::Input& in) { r.id = json::read_string(in); }},
    {"label", true, false, [](RepairAction& r, json::Input& in) { r.label = json::read_string(in); }},
    {"kind", true, false, [](RepairAction& r, json::Input& in) { r.kind = json::read_string(in); }},
    {"command", false, false,
     [](RepairAction& r, json::Input& in) { r.command = json::read_optional(in, json::read_string); }},
    {"interactive", true, false, [](RepairAction& r, json::Input& in) { r.interactive = json::read_bool(in); }},
    {"requires_elevation", true, false,
     [](RepairAction& r, json::Input& in) { r.requires_elevation = json::read_bool(in); }},
    {"retry_after_ms", false, false,
     [](RepairAction& r, json::Input& in) { r.retry_after_ms = json::read_optional(in, json::read_u64); }},
    {"message", false, false,
     [](RepairAction& r, json::Input& in) { r.message = json::read_optional(in, json::read_string); }},
}};

}  // namespace

std::optional<RepairAction> repair_actions_for_failure(std::string_view failure_class) {
    for (const auto& c : classes) {
        if (c.failure_class != failure_class) continue;
        for (const auto& a : actions) {
            if (a.id == c.action) return make_action(a);
        }
    }
    return std::nullopt;
}

void repair_hint(nlohmann::json& object, std::string_view failure_class) {
    if (auto action = repair_actions_for_failure(failure_class)) {
        object[std::string(repair_action_key)] = action->to_json();
    }
}

nlohmann::json attach_repair_actions(std::string_view failure_class) {
    if (auto action = repair_actions_for_failure(failure_class)) return action->to_json();
    return nullptr;
}

std::optional<RepairAction> deserialize_repair_action(common::json::Input& in) {
    return json::read_optional(in, [](json::Input& i) { return json::read_record(i, repair_action_name, fields); });
}

}  // namespace kestovarn::daemon
