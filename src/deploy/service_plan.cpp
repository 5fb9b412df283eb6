#include "deploy/service_plan.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json_encode.hpp"
#include "common/text.hpp"
#include "deploy/quoting.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/unit_command.hpp"

namespace kestovarn::deploy {

namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::string token_option(const RemoteNodeLaunch& l) {
    return l.token ? " --token " + posix_word(*l.token) : std::string();
}

std::string tls_option_text(const RemoteNodeLaunch& l) {
    std::string out;
    if (l.tls_transport) out += " --tls-transport " + l.tls_transport->to_string();
    if (l.quic_transport) out += " --quic-transport " + l.quic_transport->to_string();
    if (l.tls_cert) out += " --tls-cert " + posix_word(*l.tls_cert);
    if (l.tls_key) out += " --tls-key " + posix_word(*l.tls_key);
    if (l.tls_client_ca) out += " --tls-client-ca " + posix_word(*l.tls_client_ca);
    return out;
}

std::string daemon_arguments(const RemoteNodeLaunch& l) {
    return fmt::format(" node daemon --transport {} --control tcp://{}{}{}", l.transport.to_string(),
                       l.control.to_string(), token_option(l), tls_option_text(l));
}

// `node daemon` with the launch's options as the systemd unit's ExecStart= runs it.
UnitCommandLine node_command_line(const RemoteNodeLaunch& l) {
    UnitCommandLine line(l.remote_binary);
    line.bare("node").bare("daemon").bare("--transport").bare(l.transport.to_string());
    line.bare("--control").bare("tcp://" + l.control.to_string());
    if (l.token) line.bare("--token").text(*l.token);
    if (l.tls_transport) line.bare("--tls-transport").bare(l.tls_transport->to_string());
    if (l.quic_transport) line.bare("--quic-transport").bare(l.quic_transport->to_string());
    if (l.tls_cert) line.bare("--tls-cert").path(*l.tls_cert);
    if (l.tls_key) line.bare("--tls-key").path(*l.tls_key);
    if (l.tls_client_ca) line.bare("--tls-client-ca").path(*l.tls_client_ca);
    return line;
}

// The shell ends a here-document at the first line equal to its delimiter, so the
// delimiter is "EOF" unless `body` holds such a line (a path with line feeds can), and
// then "EOF1", "EOF2" and so on.
std::string here_document_delimiter(std::string_view body) {
    const auto has_line = [body](std::string_view word) {
        for (std::size_t at = 0;;) {
            const auto end = body.find('\n', at);
            if (body.substr(at, end == std::string_view::npos ? end : end - at) == word) return true;
            if (end == std::string_view::npos) return false;
            at = end + 1;
        }
    };
    std::string word = "EOF";
    for (int n = 1; has_line(word); ++n) word = "EOF" + std::to_string(n);
    return word;
}

// A property list is XML 1.0 in UTF-8: a reader turns a carriage return into a line feed
// and refuses every other control character but tab and line feed, so the first is
// written as a reference and the others are refused.
std::string plist_string(std::string_view text) {
    if (!common::is_valid_utf8(text))
        common::throw_with_cause(fmt::format("cannot write {:?} into a property list", common::utf8_lossy(text)),
                                 common::json::invalid_utf8_path_message);
    std::string out = "<string>";
    for (char c : xml_escape(text)) {
        if (c == '\r') out += "&#13;";
        else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n')
            throw common::Error(fmt::format("cannot write {:?} into a property list: XML cannot hold its control "
                                            "character",
                                            std::string(text)));
        else out += c;
    }
    return out + "</string>";
}

std::string windows_quoted(std::string_view text) { return "\"" + shell_single_quote(text, '"', "\\\"") + "\""; }

// cmd.exe reads the scheduled-task line before schtasks does. It expands "%" even inside
// quotes, and every \" of a Windows-quoted word flips its idea of quoting, so the values
// sit outside its quotes where "&", "|", "<", ">" and "^" act; a value holding any of
// them, a double quote or a control character is refused.
std::string task_value(std::string_view text) {
    for (char c : text)
        if (std::string_view("%&|<>^\"").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
            c == '\x7f')
            throw common::Error(fmt::format("cannot write {:?} into the scheduled task's command: cmd.exe would read "
                                            "its {:?}",
                                            std::string(text), c));
    return windows_quoted(text);
}

// The tests by which the automatic selection picks a LaunchAgent, then a systemd user unit.
constexpr std::string_view darwin_test =
    "[ \"$(uname -s 2>/dev/null || true)\" = Darwin ] && command -v launchctl >/dev/null 2>&1";
constexpr std::string_view user_systemd_test =
    "command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1";

// Without nohup the supervisor could not outlive the SSH session: the start refuses before
// it stops or starts anything, naming the manager of the host that answers instead.
std::string nohup_required_check() {
    return "command -v nohup >/dev/null 2>&1 || { other=''; if " + std::string(darwin_test) +
           "; then other='; it has launchd: install with --persist launchd'; elif " + std::string(user_systemd_test) +
           "; then other='; its user systemd answers: install with --persist systemd'; fi; "
           "printf 'nohup is not on the PATH of the host (%s), and the nohup supervisor needs it to keep the node "
           "running%s\\n' \"$PATH\" \"$other\" >&2; exit 127; }; ";
}

struct ManagerWords {
    ServiceManager manager;
    std::string_view install_action;
    std::string_view status_probe;
};
constexpr ManagerWords manager_words[] = {
    {ServiceManager::windows_schtasks_user, "schtasks /Create /SC ONLOGON", "schtasks /Query"},
    {ServiceManager::systemd_user, "systemctl --user enable --now", "systemctl --user status"},
    {ServiceManager::launchd_user, "launchctl bootstrap gui/<uid>", "launchctl print gui/<uid>"},
    {ServiceManager::nohup_supervisor, "managed nohup supervisor script", "pidfile plus child process probe"},
};

std::string report_json(std::initializer_list<std::pair<const char*, nlohmann::json>> members) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : members) j[k] = v;
    return j.dump();
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

RemoteNodeLaunch remote_node_launch(std::string remote_binary, const InstallRemoteArgs& args) {
    RemoteNodeLaunch l;
    l.remote_binary = std::move(remote_binary);
    l.tls_cert = args.remote_tls_cert;
    l.tls_key = args.remote_tls_key;
    l.tls_client_ca = args.remote_tls_client_ca;
    l.transport = args.remote_tcp;
    l.control = args.remote_control;
    l.tls_transport = args.remote_tls_transport;
    l.quic_transport = args.remote_quic_transport;
    l.remote_os = args.remote_os;
    l.persist = args.persist;
    return l;
}

std::string systemd_user_install_script(const RemoteNodeLaunch& l) {
    const auto unit = join_lines({
        "[Unit]",
        "Description=kestovarn node daemon",
        "After=network-online.target",
        "Wants=network-online.target",
        "StartLimitIntervalSec=0",
        "[Service]",
        "ExecStart=" + node_command_line(l).unit(),
        "Restart=always",
        "RestartSec=3",
        "KillSignal=SIGINT",
        "[Install]",
        "WantedBy=default.target",
    });
    const auto eof = here_document_delimiter(unit);
    return join_lines({
        "set -eu; umask 077; systemctl --user show-environment >/dev/null; if command -v loginctl >/dev/null 2>&1; then loginctl "
        "enable-linger \"$(id -un)\" >/dev/null 2>&1 || true; fi; mkdir -p ~/.config/systemd/user; cat > "
        "~/.config/systemd/user/kestovarn-helper.service <<'" + eof + "'",
        unit,
        eof,
        "systemctl --user daemon-reload && systemctl --user enable kestovarn-helper.service && systemctl --user "
        "restart kestovarn-helper.service",
    });
}

// The trap ends the daemon it holds in $child (the pid file only before the first start),
// so a stop never races the restart loop into leaving a daemon behind.
std::string nohup_supervisor_start_script(const RemoteNodeLaunch& l) {
    const auto f = helper_files(l.transport.port);
    const auto supervisor = join_lines({
        "#!/bin/sh",
        "set -u",
        "trap 'c=\"${child:-}\"; if [ -z \"$c\" ] && [ -f " + f.childfile + " ]; then c=$(cat " + f.childfile +
            " 2>/dev/null || true); fi; [ -n \"$c\" ] && kill \"$c\" 2>/dev/null || true; exit 0' INT TERM",
        "backoff=1",
        "while :; do",
        "  echo \"$(date -u +%Y-%m-%dT%H:%M:%SZ) starting kestovarn node daemon\" >>" + f.logfile,
        "  " + posix_word(l.remote_binary) + daemon_arguments(l) + " >>" + f.logfile + " 2>&1 &",
        "  child=$!",
        "  echo \"$child\" >" + f.childfile,
        "  wait \"$child\"",
        "  code=$?",
        "  echo \"$(date -u +%Y-%m-%dT%H:%M:%SZ) kestovarn node daemon exited status=$code; restarting in "
        "${backoff}s\" >>" +
            f.logfile,
        "  sleep \"$backoff\"",
        "  if [ \"$backoff\" -lt 30 ]; then backoff=$((backoff * 2)); fi",
        "done",
    });
    const auto eof = here_document_delimiter(supervisor);
    return join_lines({
        "set -eu; umask 077; " + nohup_required_check() +
            "mkdir -p \"$HOME/.kestovarn/run\" \"$HOME/.kestovarn/log\"; " + nohup_stop_snippet(l.transport) +
            "; cat > " + f.scriptfile + " <<'" + eof + "'",
        supervisor,
        eof,
        "chmod 700 " + f.scriptfile + "; nohup /bin/sh " + f.scriptfile + " >/dev/null 2>&1 < /dev/null & echo $! > " +
            f.pidfile + "; sleep 1; pid=$(cat " + f.pidfile + "); kill -0 \"$pid\"",
    });
}

// launchd expands nothing, so the log paths must hold the real home: printf writes those
// two lines with "$HOME" XML-escaped, between two quoted here-documents that keep every
// other character of the property list literal.
std::string launchd_install_script(const RemoteNodeLaunch& l) {
    constexpr std::string_view plist = "$HOME/Library/LaunchAgents/com.kestovarn.helper.plist";
    std::string tail;
    if (l.token) tail += plist_string("--token") + plist_string(*l.token);
    const auto opt = [&tail](std::string_view name, const std::optional<std::string>& value) {
        if (value) tail += plist_string(name) + plist_string(*value);
    };
    opt("--tls-transport", l.tls_transport ? std::optional(l.tls_transport->to_string()) : std::nullopt);
    opt("--quic-transport", l.quic_transport ? std::optional(l.quic_transport->to_string()) : std::nullopt);
    opt("--tls-cert", l.tls_cert);
    opt("--tls-key", l.tls_key);
    opt("--tls-client-ca", l.tls_client_ca);
    const auto head = join_lines({
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"" + std::string(plist_dtd_system_id) + "\">",
        "<plist version=\"1.0\"><dict>",
        "<key>Label</key><string>com.kestovarn.helper</string>",
        "<key>ProgramArguments</key><array>" + plist_string(l.remote_binary) +
            "<string>node</string><string>daemon</string><string>--transport</string>" +
            plist_string(l.transport.to_string()) + "<string>--control</string>" +
            plist_string("tcp://" + l.control.to_string()) + tail + "</array>",
        "<key>RunAtLoad</key><true/>",
        "<key>KeepAlive</key><true/>",
    });
    const auto eof = here_document_delimiter(head);
    return join_lines({
        "set -eu; umask 077; mkdir -p \"$HOME/Library/LaunchAgents\"; h=$(printf '%s' \"$HOME\" | sed -e 's/&/\\&amp;/g' -e "
        "'s/</\\&lt;/g' -e 's/>/\\&gt;/g' -e 's/\"/\\&quot;/g'); { cat <<'" + eof + "'",
        head,
        eof,
        "printf '<key>StandardOutPath</key><string>%s/.kestovarn/log/launchd.log</string>\\n' \"$h\"",
        "printf '<key>StandardErrorPath</key><string>%s/.kestovarn/log/launchd.log</string>\\n' \"$h\"",
        "cat <<'EOF'",
        "</dict></plist>",
        "EOF",
        "} > " + std::string(plist),
        "mkdir -p \"$HOME/.kestovarn/log\"; launchctl bootout gui/$(id -u) " + std::string(plist) +
            " >/dev/null 2>&1 || true; launchctl bootstrap gui/$(id -u) " + std::string(plist) +
            "; launchctl kickstart -k gui/$(id -u)/com.kestovarn.helper",
    });
}

std::string schtasks_install_script(const RemoteNodeLaunch& l) {
    std::string task = fmt::format("{} node daemon --transport {} --control tcp://{}", task_value(l.remote_binary),
                                   l.transport.to_string(), l.control.to_string());
    if (l.token) task += " --token " + task_value(*l.token);
    if (l.tls_transport) task += " --tls-transport " + l.tls_transport->to_string();
    if (l.quic_transport) task += " --quic-transport " + l.quic_transport->to_string();
    return fmt::format(
        "schtasks /Create /TN kestovarn_helper /SC ONLOGON /RL LIMITED /F /TR {} && schtasks /Run /TN kestovarn_helper",
        windows_quoted(task));
}

std::string automatic_install_script(const RemoteNodeLaunch& l) {
    return "set -eu; if " + std::string(darwin_test) + "; then " + launchd_install_script(l) + "; elif " +
           std::string(user_systemd_test) + "; then " + systemd_user_install_script(l) + "; else " +
           nohup_supervisor_start_script(l) + "; fi";
}

std::string automatic_branch_probe_script() {
    return "set -eu; if " + std::string(darwin_test) + "; then echo launchd; elif " + std::string(user_systemd_test) +
           "; then echo systemd; else echo nohup; fi";
}

AutomaticBranch parse_automatic_branch(std::string_view output) {
    const auto word = common::trim_ascii_space(output);
    if (word == "launchd") return AutomaticBranch::launchd;
    if (word == "systemd") return AutomaticBranch::systemd;
    if (word == "nohup") return AutomaticBranch::nohup;
    throw common::Error(fmt::format("the host's service manager probe printed {:?}", std::string(word)));
}

LifecycleWorkflow remote_service_workflow(std::string_view service_name, const std::string& script) {
    LifecycleWorkflow w;
    w.operation = LifecycleOperation::install;
    w.steps.push_back({step::Noop{}, LifecyclePhase::dependency_check});
    if (script.find_first_not_of(" \t\r\n\f\v") != std::string::npos)
        w.steps.push_back({step::RunCommand{script, std::nullopt}, LifecyclePhase::install_service});
    else
        w.steps.push_back(
            {step::ServiceControl{std::string(service_name), ServiceControlAction::install}, LifecyclePhase::install_service});
    return w;
}

namespace {

std::string branch_script(const RemoteNodeLaunch& l, AutomaticBranch branch) {
    switch (branch) {
        case AutomaticBranch::launchd: return launchd_install_script(l);
        case AutomaticBranch::systemd: return systemd_user_install_script(l);
        case AutomaticBranch::nohup: return nohup_supervisor_start_script(l);
    }
    return nohup_supervisor_start_script(l);
}

}  // namespace

RemoteServicePlan remote_service_install_script(const RemoteNodeLaunch& l, std::optional<AutomaticBranch> host_branch) {
    RemoteServicePlan plan;
    plan.service_name = std::string(helper_service_name);
    const bool windows = l.remote_os == config::RemotePlatform::Windows;
    switch (l.persist) {
        case PersistMode::none:
            plan.service_manager = ServiceManager::nohup_supervisor;
            plan.manager_label = "none";
            break;
        case PersistMode::auto_:
            plan.service_manager = windows ? ServiceManager::windows_schtasks_user : ServiceManager::systemd_user;
            plan.manager_label = windows ? "windows_schtasks_user" : "auto";
            plan.script = windows       ? schtasks_install_script(l)
                          : host_branch ? branch_script(l, *host_branch)
                                        : automatic_install_script(l);
            break;
        case PersistMode::systemd:
            plan.service_manager = ServiceManager::systemd_user;
            plan.manager_label = "systemd_user";
            plan.script = systemd_user_install_script(l);
            break;
        case PersistMode::nohup:
            plan.service_manager = ServiceManager::nohup_supervisor;
            plan.manager_label = "nohup_supervisor";
            plan.script = nohup_supervisor_start_script(l);
            break;
        case PersistMode::launchd:
            plan.service_manager = ServiceManager::launchd_user;
            plan.manager_label = "launchd_user";
            plan.script = launchd_install_script(l);
            break;
        case PersistMode::schtasks:
            plan.service_manager = ServiceManager::windows_schtasks_user;
            plan.manager_label = "windows_schtasks_user";
            plan.script = schtasks_install_script(l);
            break;
    }
    for (const auto& w : manager_words)
        if (w.manager == plan.service_manager) {
            plan.install_action = std::string(w.install_action);
            plan.status_probe = std::string(w.status_probe);
        }
    plan.workflow = remote_service_workflow(plan.service_name, plan.script);
    if (plan.script.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
        const auto now = common::unix_now_secs();
        const auto record = [&](ArtifactKind kind, std::string contents) {
            auto command = remote_file_plain_write_command(kind, l.remote_os, contents);
            plan.workflow.steps.push_back(
                {step::WriteArtifact{std::move(command), std::move(contents), kind}, LifecyclePhase::record});
        };
        record(ArtifactKind::install_report_json, report_json({{"phase", "start_service"},
                                                               {"schema", install_report_schema},
                                                               {"service_manager", plan.manager_label},
                                                               {"state", "healthy"},
                                                               {"updated_at_unix", now}}));
        record(ArtifactKind::health_json, report_json({{"schema", health_schema},
                                                       {"service_manager", plan.manager_label},
                                                       {"state", "healthy"},
                                                       {"updated_at_unix", now}}));
    }
    return plan;
}

std::string format_deploy_remote_command(std::string_view executable, const InstallRemoteArgs& settings) {
    return "set -eu; if systemctl --user status kestovarn-helper.service >/dev/null 2>&1; then systemctl --user "
           "restart kestovarn-helper.service; else " +
           nohup_supervisor_start_script(remote_node_launch(std::string(executable), settings)) + "; fi";
}

}  // namespace kestovarn::deploy
