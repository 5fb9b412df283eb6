#include "service/unit.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/systemd_fixture.hpp"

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

TEST(UnitText, PlainPathsAreWrittenAsTheyAre) {
    auto o = base_options();
    o.kestovarn_home = "/data/kestovarn";
    o.tls_cert = "/etc/it's cert.pem";
    const auto text = local_unit_text(o);
    EXPECT_NE(text.find("[Service]\nEnvironment=\"KESTOVARN_HOME=/data/kestovarn\"\nExecStart='/home/u/.local/bin/kestovarn' "
                        "daemon serve --control 'unix:///run/user/1000/kestovarn.sock' --tls-cert '/etc/it'\\''s cert.pem'\n"),
              std::string::npos)
        << text;
}

// What systemd makes of the characters inside the quotes: "%" and "\" doubled everywhere,
// "$" doubled in arguments only (the program is started from its path as written), while
// the summary keeps the command line a shell reads.
TEST(UnitText, EscapesSpecifiersVariablesAndBackslashesForSystemd) {
    auto o = base_options();
    o.installed_binary = "/opt/100%b/$HOME/kestovarn";
    o.kestovarn_home = "/data/\"q\" 50% $x\\y";
    o.tls_cert = "/c/50%/$HOME/a\\b/it's";
    o.tls_transport = config::SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19443, 2);
    const auto text = local_unit_text(o);
    EXPECT_NE(text.find("ExecStart='/opt/100%%b/$HOME/kestovarn' daemon serve"), std::string::npos) << text;
    EXPECT_NE(text.find(" --tls-transport [fe80::1%%2]:19443 "), std::string::npos) << text;
    EXPECT_NE(text.find(" --tls-cert '/c/50%%/$$HOME/a\\\\b/it'\\''s'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nEnvironment=\"KESTOVARN_HOME=/data/\\\"q\\\" 50%% $x\\\\y\"\n"), std::string::npos) << text;
    const auto summary = service_install_summary(o);
    EXPECT_NE(summary.find("\n  '/opt/100%b/$HOME/kestovarn' daemon serve --control 'unix:///run/user/1000/kestovarn.sock' "
                           "--tls-transport [fe80::1%2]:19443 --tls-cert '/c/50%/$HOME/a\\b/it'\\''s'\n"),
              std::string::npos)
        << summary;
}

TEST(UnitText, RefusesWhatNoUnitCanCarry) {
    struct Case {
        const char* name;
        void (*change)(LocalServiceOptions&);
        std::vector<std::string> chain;  // the error's outer message first
    };
    const Case cases[] = {
        {"program path with a quote", [](LocalServiceOptions& o) { o.installed_binary = "/opt/o'k/kestovarn"; },
         {"systemd cannot start the program at \"/opt/o'k/kestovarn\": its path holds a quote, a backslash or a control "
          "character; install the program at a path without them"}},
        {"program path with a backslash", [](LocalServiceOptions& o) { o.installed_binary = "/opt/a\\b/kestovarn"; },
         {"systemd cannot start the program at \"/opt/a\\\\b/kestovarn\": its path holds a quote, a backslash or a "
          "control character; install the program at a path without them"}},
        {"program path not UTF-8", [](LocalServiceOptions& o) { o.installed_binary = "/opt/\xff/kestovarn"; },
         {"cannot write \"/opt/\xef\xbf\xbd/kestovarn\" into a systemd unit", "path contains invalid UTF-8 characters"}},
        {"certificate path not UTF-8", [](LocalServiceOptions& o) { o.tls_cert = "/c/\xc3"; },
         {"cannot write \"/c/\xef\xbf\xbd\" into a systemd unit", "path contains invalid UTF-8 characters"}},
        {"data directory not UTF-8", [](LocalServiceOptions& o) { o.kestovarn_home = "/d/\xe2\x82"; },
         {"cannot write \"/d/\xef\xbf\xbd\" into a systemd unit", "path contains invalid UTF-8 characters"}},
        {"certificate path with a line feed", [](LocalServiceOptions& o) { o.tls_cert = "/c/a\nb"; },
         {"cannot write \"/c/a\\nb\" into a systemd unit: a unit file line cannot hold a control character"}},
        {"data directory with a tab", [](LocalServiceOptions& o) { o.kestovarn_home = "/d/a\tb"; },
         {"cannot write \"/d/a\\tb\" into a systemd unit: a unit file line cannot hold a control character"}},
    };
    for (const auto& c : cases) {
        auto o = base_options();
        c.change(o);
        try {
            (void)service_install_summary(o);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(common::error_chain(e), c.chain) << c.name;
        }
        EXPECT_THROW((void)local_unit_text(o), std::exception) << c.name;
    }
}

// Every unit the writer gives for a path in the table, with the program present there, as
// systemd reads it (systemd-analyze verify) and as the stand-in would start it.
TEST(UnitText, SystemdAcceptsTheUnitForEveryPathItCanRun) {
    test::TempDir tmp;
    int n = 0;
    for (const auto& row : test::awkward_paths) {
        for (const bool awkward_program : {false, true}) {
            const auto dir = tmp / std::to_string(n++);
            const auto place = dir + "/" + row.segment;
            std::filesystem::create_directories(place);
            auto o = base_options();
            o.installed_binary = (awkward_program ? place : dir) + "/kestovarn";
            o.control_endpoint = "unix://" + place + "/control.sock";
            o.transport = config::SocketAddr::parse("[::1]:19080");
            o.tls_cert = place + "/cert.pem";
            o.kestovarn_home = place + "/data";
            o.report_to = {"unix://" + place + "/report.sock"};
            const bool can = row.argument && (!awkward_program || row.program);
            if (!can) {
                EXPECT_THROW((void)local_unit_text(o), std::exception) << row.name;
                continue;
            }
            std::filesystem::copy_file("/bin/true", o.installed_binary);
            const auto unit = dir + "/kestovarn.service";
            std::ofstream(unit) << local_unit_text(o);
            const std::string what = std::string(row.name) + (awkward_program ? " (program)" : " (arguments)");
            for (const bool user : {true, false}) {
                const auto verdict = test::verify_unit(unit, dir, user);
                EXPECT_TRUE(verdict.clean) << what << ":\n" << verdict.output << test::read_file(unit);
            }
            const auto reading = test::standin_reading(unit);
            EXPECT_EQ(reading["path"], o.installed_binary.string()) << what << reading.dump();
            // argv[0] is the program's name after systemd's "$" substitution; the program
            // finds itself through /proc/self/exe, so only the arguments after it count.
            auto argv = reading["argv"];
            ASSERT_TRUE(argv.is_array() && !argv.empty()) << what << reading.dump();
            argv.erase(argv.begin());
            EXPECT_EQ(argv, nlohmann::json({"daemon", "serve", "--control", o.control_endpoint, "--transport", "[::1]:19080",
                                            "--tls-cert", o.tls_cert->string(), "--report-to", o.report_to[0]}))
                << what;
            EXPECT_EQ(reading["env"], nlohmann::json({{"KESTOVARN_HOME", o.kestovarn_home->string()}})) << what;
        }
    }
}

// How systemd.service(5) "Command lines" and systemd.syntax(7) "Quoting" have an
// ExecStart= line read (as systemd 252 does: a quote may open inside a word). The stand-in
// manager must start exactly these argument lists.
TEST(StandinManager, ReadsCommandLinesAsSystemdDoes) {
    struct Case {
        std::string environment;  // the Environment= line, or empty
        std::string exec_start;
        std::optional<std::string> path;  // nullopt: systemd refuses the line
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"", "/bin/echo one", "/bin/echo", {"/bin/echo", "one"}},
        {"", "/bin/echo 'two two' \"three three\"", "/bin/echo", {"/bin/echo", "two two", "three three"}},
        {"", "/bin/echo \"a \\\"b\\\" c\" 'd\\'e'", "/bin/echo", {"/bin/echo", "a \"b\" c", "d'e"}},
        {"", "/bin/echo 'it'\\''s' x'y z'w", "/bin/echo", {"/bin/echo", "it's", "xy zw"}},
        {"", "/bin/echo '50%%' '$$HOME' 'a\\\\b' '$$'", "/bin/echo", {"/bin/echo", "50%", "$HOME", "a\\b", "$"}},
        {"", "/bin/echo '' 'caf\xc3\xa9' '\\x41\\101\\s\\t'", "/bin/echo", {"/bin/echo", "", "caf\xc3\xa9", "AA \t"}},
        {"", "/bin/echo 'semi;' \\; ';'", "/bin/echo", {"/bin/echo", "semi;", ";", ";"}},
        {"\"ONE=one\" 'TWO=two two'", "/bin/echo $ONE $TWO ${TWO}", "/bin/echo", {"/bin/echo", "one", "two", "two", "two two"}},
        {"ONE=one", "/bin/echo x${ONE}y $UNSET ${UNSET} '$HOME'", "/bin/echo", {"/bin/echo", "xoney", ""}},
        {"", "'/opt/a b/k' --flag", "/opt/a b/k", {"/opt/a b/k", "--flag"}},
        {"", "'/opt/100%%/a$$b/k' x", "/opt/100%/a$$b/k", {"/opt/100%/a$b/k", "x"}},
        {"", "'/opt/o'\\''k/k' x", std::nullopt, {}},
        {"", "'/opt/a\\\\b/k' x", std::nullopt, {}},
        {"", "/bin/echo 'it'\\\\''s'", std::nullopt, {}},
        {"", "/bin/echo 'open", std::nullopt, {}},
        {"", "/bin/echo a ; /bin/echo b", std::nullopt, {}},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        const auto unit = tmp / "case.service";
        std::ofstream out(unit, std::ios::trunc);
        out << "[Service]\n";
        if (!c.environment.empty()) out << "Environment=" << c.environment << "\n";
        out << "ExecStart=" << c.exec_start << "\n";
        out.close();
        const auto reading = test::standin_reading(unit);
        if (!c.path) {
            EXPECT_TRUE(reading.contains("refused")) << c.exec_start << " " << reading.dump();
            continue;
        }
        EXPECT_EQ(reading["path"], *c.path) << c.exec_start << " " << reading.dump();
        EXPECT_EQ(reading["argv"], nlohmann::json(c.argv)) << c.exec_start;
    }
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
