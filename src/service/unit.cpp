#include "service/unit.hpp"

#include <fmt/format.h>

#include "common/helpers.hpp"
#include "common/version.hpp"

namespace kestovarn::service {

namespace {

std::string path_text(const std::filesystem::path& path) { return common::utf8_lossy(path.native()); }

}  // namespace

std::string shell_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string daemon_service_command_line(const LocalServiceOptions& o) {
    auto line = shell_quote(path_text(o.installed_binary)) + " daemon serve --control " + shell_quote(o.control_endpoint);
    if (o.transport) line += " --transport " + o.transport->to_string();
    if (o.tls_transport) line += " --tls-transport " + o.tls_transport->to_string();
    if (o.quic_transport) line += " --quic-transport " + o.quic_transport->to_string();
    if (o.tls_cert) line += " --tls-cert " + shell_quote(path_text(*o.tls_cert));
    if (o.tls_key) line += " --tls-key " + shell_quote(path_text(*o.tls_key));
    if (o.tls_client_ca) line += " --tls-client-ca " + shell_quote(path_text(*o.tls_client_ca));
    for (const auto& entry : o.report_to) line += " --report-to " + shell_quote(entry);
    return line;
}

std::string systemd_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '$') out += c;
        out += c;
    }
    return out;
}

std::string local_unit_text(const LocalServiceOptions& o) {
    std::string text =
        "[Unit]\n"
        "Description=kestovarn local daemon\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n";
    if (o.kestovarn_home) {
        std::string value;
        for (char c : systemd_escape("KESTOVARN_HOME=" + path_text(*o.kestovarn_home))) {
            if (c == '"') value += '\\';
            value += c;
        }
        text += "Environment=\"" + value + "\"\n";
    }
    text += "ExecStart=" + systemd_escape(daemon_service_command_line(o)) + "\n";
    text +=
        "Restart=always\n"
        "RestartSec=3\n"
        "KillSignal=SIGINT\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n";
    return text;
}

std::string service_install_summary(const LocalServiceOptions& o) {
    const bool system = o.system_scope;
    std::string out = fmt::format("{} {}\n", common::program_name, common::version);
    out += "config: " + path_text(o.config_path) + "\n";
    out += fmt::format("scope: {}\n", scope_title(o.scope()));
    if (o.copy_binary) out += "installed binary: " + path_text(o.installed_binary) + "\n";
    out += "daemon command:\n  " + daemon_service_command_line(o) + "\n";
    out += o.transport ? "transport: tcp://" + o.transport->to_string() + "\n" : std::string("transport: disabled\n");
    if (o.tls_transport) out += "tls transport: tls://" + o.tls_transport->to_string() + "\n";
    if (o.quic_transport) out += "quic transport: quic://" + o.quic_transport->to_string() + "\n";
    out += "\n";
    out += fmt::format("Linux {} systemd service:\n", system ? "system" : "user");
    out += local_unit_text(o) + "\n\n";
    out += fmt::format("install: kestovarn service --scope {} install\n", system ? "system" : "user");
    out += system ? "status:  systemctl status kestovarn.service\n" : "status:  systemctl --user status kestovarn.service\n";
    return out;
}

}  // namespace kestovarn::service
