#include "service/unit.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/version.hpp"
#include "deploy/unit_command.hpp"

namespace kestovarn::service {

namespace {


deploy::UnitCommandLine command_line(const LocalServiceOptions& o) {
    deploy::UnitCommandLine line(o.installed_binary.native());
    line.bare("daemon").bare("serve").bare("--control").text(o.control_endpoint);
    if (o.transport) line.bare("--transport").bare(o.transport->to_string());
    if (o.tls_transport) line.bare("--tls-transport").bare(o.tls_transport->to_string());
    if (o.quic_transport) line.bare("--quic-transport").bare(o.quic_transport->to_string());
    if (o.tls_cert) line.bare("--tls-cert").path(o.tls_cert->native());
    if (o.tls_key) line.bare("--tls-key").path(o.tls_key->native());
    if (o.tls_client_ca) line.bare("--tls-client-ca").path(o.tls_client_ca->native());
    for (const auto& entry : o.report_to) line.bare("--report-to").text(entry);
    return line;
}

}  // namespace

std::string daemon_service_command_line(const LocalServiceOptions& o) { return command_line(o).shell(); }

std::string local_unit_text(const LocalServiceOptions& o) {
    std::string text =
        "[Unit]\n"
        "Description=kestovarn local daemon\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n";
    if (o.kestovarn_home)
        text += "Environment=" + deploy::unit_environment_word("KESTOVARN_HOME", o.kestovarn_home->native()) + "\n";
    text += "ExecStart=" + command_line(o).unit() + "\n";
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
    out += "config: " + common::utf8_lossy_path(o.config_path) + "\n";
    out += fmt::format("scope: {}\n", scope_title(o.scope()));
    if (o.copy_binary) out += "installed binary: " + common::utf8_lossy_path(o.installed_binary) + "\n";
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
