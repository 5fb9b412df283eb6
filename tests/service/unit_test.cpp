#include "service/unit.hpp"

#include <gtest/gtest.h>

namespace kestovarn::service {
namespace {

LocalServiceOptions base_options() {
    LocalServiceOptions o;
    o.installed_binary = "/home/u/.local/bin/kestovarn";
    o.source_executable = "/build/kestovarn";
    o.control_endpoint = "unix:///run/user/1000/kestovarn.sock";
    o.config_path = "/home/u/.kestovarn/config.toml";
    return o;
}

TEST(DaemonCommandLine, CarriesEverySettingInItsFixedOrderWithoutTheToken) {
    struct Case {
        const char* name;
        void (*change)(LocalServiceOptions&);
        const char* expected;
    };
    const Case cases[] = {
        {"bare", [](LocalServiceOptions&) {},
         "'/home/u/.local/bin/kestovarn' daemon serve --control 'unix:///run/user/1000/kestovarn.sock'"},
        {"transport and token",
         [](LocalServiceOptions& o) {
             o.transport = config::SocketAddr::parse("127.0.0.1:19080");
             o.token = "secret";
         },
         "'/home/u/.local/bin/kestovarn' daemon serve --control 'unix:///run/user/1000/kestovarn.sock' --transport "
         "127.0.0.1:19080"},
        {"ipv6 unquoted, quotes in paths, report-to in order",
         [](LocalServiceOptions& o) {
             o.tls_transport = config::SocketAddr::parse("[::1]:19443");
             o.quic_transport = config::SocketAddr::parse("0.0.0.0:19444");
             o.tls_cert = "/etc/it's cert.pem";
             o.tls_key = "/k";
             o.tls_client_ca = "/ca";
             o.report_to = {"tcp://a:1", "tcp://b:2", "unix:///c"};
         },
         "'/home/u/.local/bin/kestovarn' daemon serve --control 'unix:///run/user/1000/kestovarn.sock' --tls-transport "
         "[::1]:19443 --quic-transport 0.0.0.0:19444 --tls-cert '/etc/it'\\''s cert.pem' --tls-key '/k' --tls-client-ca "
         "'/ca' --report-to 'tcp://a:1' --report-to 'tcp://b:2' --report-to 'unix:///c'"},
    };
    for (const auto& c : cases) {
        auto o = base_options();
        c.change(o);
        EXPECT_EQ(daemon_service_command_line(o), c.expected) << c.name;
        EXPECT_EQ(local_unit_text(o).find("secret"), std::string::npos) << c.name;
    }
}

TEST(UnitText, EscapesSpecifiersVariablesAndBackslashesForSystemd) {
    auto o = base_options();
    o.installed_binary = "/opt/100%b/$HOME/a\\b/kestovarn";
    o.kestovarn_home = "/data/\"q\" 50%";
    const auto text = local_unit_text(o);
    EXPECT_NE(text.find("ExecStart='/opt/100%%b/$$HOME/a\\\\b/kestovarn' daemon serve"), std::string::npos) << text;
    EXPECT_NE(text.find("[Service]\nEnvironment=\"KESTOVARN_HOME=/data/\\\"q\\\" 50%%\"\nExecStart="), std::string::npos)
        << text;
    // The summary's command line stays as a shell reads it.
    EXPECT_NE(service_install_summary(o).find("  '/opt/100%b/$HOME/a\\b/kestovarn' daemon serve"), std::string::npos);
}

TEST(UnitText, IsTheSameInBothScopesAndEndsWithOneLineFeed) {
    auto user = base_options();
    auto system = user;
    system.system_scope = true;
    EXPECT_EQ(local_unit_text(user), local_unit_text(system));
    EXPECT_EQ(local_unit_text(user),
              "[Unit]\nDescription=kestovarn local daemon\nAfter=network-online.target\nWants=network-online.target\n"
              "StartLimitIntervalSec=0\n\n[Service]\nExecStart='/home/u/.local/bin/kestovarn' daemon serve --control "
              "'unix:///run/user/1000/kestovarn.sock'\nRestart=always\nRestartSec=3\nKillSignal=SIGINT\n\n[Install]\n"
              "WantedBy=default.target\n");
}

TEST(InstallSummary, NamesScopeBinaryTransportsAndNextCommands) {
    auto o = base_options();
    o.copy_binary = false;
    auto text = service_install_summary(o);
    EXPECT_EQ(text.rfind("kestovarn 0.1.2\nconfig: /home/u/.kestovarn/config.toml\nscope: User\ndaemon command:\n  '", 0), 0u)
        << text;
    EXPECT_NE(text.find("\ntransport: disabled\n\nLinux user systemd service:\n[Unit]\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=default.target\n\n\ninstall: kestovarn service --scope user install\n"
                        "status:  systemctl --user status kestovarn.service\n"),
              std::string::npos);

    o.copy_binary = true;
    o.system_scope = true;
    o.transport = config::SocketAddr::parse("127.0.0.1:19080");
    o.tls_transport = config::SocketAddr::parse("[::1]:9");
    o.quic_transport = config::SocketAddr::parse("127.0.0.1:10");
    text = service_install_summary(o);
    EXPECT_NE(text.find("scope: System\ninstalled binary: /home/u/.local/bin/kestovarn\n"), std::string::npos);
    EXPECT_NE(text.find("transport: tcp://127.0.0.1:19080\ntls transport: tls://[::1]:9\nquic transport: quic://127.0.0.1:10\n\n"
                        "Linux system systemd service:\n"),
              std::string::npos);
    EXPECT_NE(text.find("install: kestovarn service --scope system install\nstatus:  systemctl status kestovarn.service\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kestovarn::service
