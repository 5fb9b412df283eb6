// The remote command lines and scripts as texts, and run by a real /bin/sh with a HOME of
// their own: the node control line, the maintenance scripts, the remote file writes, the
// defaults probe, and the service definitions (systemd unit, launchd agent, nohup
// supervisor) with stand-ins for systemctl and launchctl.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "common/error.hpp"
#include "config/document.hpp"
#include "deploy/defaults.hpp"
#include "deploy/helper.hpp"
#include "deploy/host.hpp"
#include "deploy/install_files.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/served_listeners.hpp"
#include "deploy/service_plan.hpp"
#include "deploy/whole_file.hpp"
#include "ssh/ssh_test_support.hpp"
#include "support/process.hpp"
#include "support/systemd_fixture.hpp"

namespace {

using namespace kestovarn;
using namespace kestovarn::deploy;
using config::SocketAddr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const SocketAddr tcp19080 = SocketAddr::v4({127, 0, 0, 1}, 19080);
const SocketAddr ctl19081 = SocketAddr::v4({127, 0, 0, 1}, 19081);

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// Runs `script` with sh -c in a HOME of its own (and more PATH first when given).
test::RunResult sh(const std::string& script, const fs::path& home, const std::string& stdin_text = {},
                   const std::string& path_prefix = {}) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (!path_prefix.empty()) path = path_prefix + ":" + path;
    return test::run({"/bin/sh", "-c", script}, 60s, stdin_text, {{"HOME", home.string()}, {"PATH", path}});
}

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

void write_exec(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    kvn_test::write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// ---- node control line and maintenance scripts ---------------------------------------

TEST(NodeControlLine, QuotesEveryInsertedWord) {
    struct Case {
        std::string bin;
        SocketAddr control;
        std::optional<std::string> token;
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {"/h/k", ctl19081, std::nullopt, "descriptor",
         "set -eu; '/h/k' node control --endpoint tcp://127.0.0.1:19081 descriptor"},
        {"/h/k", addr("[::1]:19081"), std::string("it's"), "status",
         "set -eu; '/h/k' node control --endpoint tcp://[::1]:19081 --token 'it'\\''s' status"},
        {"/a b/k", ctl19081, std::nullopt, node_profile_command("connect", "it's"),
         "set -eu; '/a b/k' node control --endpoint tcp://127.0.0.1:19081 connect 'it'\\''s'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_control_command_line(c.bin, c.control, c.token, c.command), c.expected);
}

TEST(NodeControlLine, SendCarriesCompactSortedJson) {
    nlohmann::json request = {{"z", 1}, {"a", {{"y", "it's"}, {"b", nullptr}}}};
    EXPECT_EQ(node_control_send_command_line("/k", ctl19081, std::nullopt, request),
              "set -eu; '/k' node control --endpoint tcp://127.0.0.1:19081 send "
              "'{\"a\":{\"b\":null,\"y\":\"it'\\''s\"},\"z\":1}'");
}

TEST(MaintenanceScripts, HelperFilesFollowThePortOnly) {
    EXPECT_EQ(nohup_stop_snippet(addr("0.0.0.0:19080")), nohup_stop_snippet(tcp19080));
    const auto f = helper_files(19080);
    EXPECT_EQ(f.pidfile, "\"$HOME/.kestovarn/run/helper-19080.pid\"");
    EXPECT_EQ(f.childfile, "\"$HOME/.kestovarn/run/helper-19080.child.pid\"");
    EXPECT_EQ(f.logfile, "\"$HOME/.kestovarn/log/helper-19080.log\"");
    EXPECT_EQ(f.scriptfile, "\"$HOME/.kestovarn/run/helper-19080.supervisor.sh\"");
}

TEST(MaintenanceScripts, LogLinesAreClamped) {
    for (auto [asked, sent] : {std::pair{0, 1}, {80, 80}, {9000, 5000}, {100000, 5000}}) {
        const auto text = host_logs_command(tcp19080, asked);
        EXPECT_NE(text.find("-n " + std::to_string(sent) + " --no-pager"), std::string::npos) << asked;
        EXPECT_NE(text.find("tail -n " + std::to_string(sent) + " \"$logfile\""), std::string::npos) << asked;
    }
}

class ScriptHome : public ::testing::Test {
protected:
    kvn_test::TempDir tmp;
    fs::path home = tmp / "home with $x & <'q>";
    void SetUp() override { fs::create_directories(home); }
};

TEST_F(ScriptHome, StatusAndLogsReportWhatIsThere) {
    fs::create_directories(home / ".kestovarn" / "log");
    kvn_test::write_file(home / ".kestovarn" / "peer_state.json", "{\"state\":\"configured\"}\n");
    kvn_test::write_file(home / ".kestovarn" / "log" / "helper-19080.log", "line one\nline two\n");
    auto status = sh(host_status_command("/nonexistent/k", tcp19080), home);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("peer_state=\n{\"state\":\"configured\"}\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("nohup_status=\nnot installed\nlog="), std::string::npos) << status.out;
    auto logs = sh(host_logs_command(tcp19080, 1), home);
    EXPECT_NE(logs.out.find("--- nohup log ---\nline two\n"), std::string::npos) << logs.out;
    auto none = sh(host_logs_command(addr("127.0.0.1:19999"), 5), home);
    EXPECT_NE(none.out.find("no nohup log at " + home.string() + "/.kestovarn/log/helper-19999.log"),
              std::string::npos);
}

TEST_F(ScriptHome, DoctorShowsAPathWithShellWordsExactlyAndRunsNone) {
    const auto marker = tmp / "ran";
    const std::string bin = "/opt/x $(touch " + marker.string() + ") `touch " + marker.string() + "`/k";
    auto r = sh(host_doctor_command(bin, tcp19080), home);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nremote_path=" + bin + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("binary=missing-or-not-executable"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ScriptHome, CleanRemovesTheProgramAndHelperFiles) {
    const auto bin = home / "bin dir" / "kestovarn";
    write_exec(bin, "#!/bin/sh\n");
    const auto run = home / ".kestovarn" / "run";
    fs::create_directories(run);
    for (auto name : {"helper-19080.child.pid", "helper-19080.supervisor.sh"}) kvn_test::write_file(run / name, "");
    auto r = sh(host_clean_command(bin.string(), tcp19080), home);
    EXPECT_NE(r.out.find("stopped\n"), std::string::npos);
    EXPECT_NE(r.out.find("cleaned\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(bin));
    EXPECT_FALSE(fs::exists(run / "helper-19080.child.pid"));
    EXPECT_FALSE(fs::exists(run / "helper-19080.supervisor.sh"));
}

// ---- the remote files ------------------------------------------------------------------

RemoteInstallInputs inputs() {
    RemoteInstallInputs in;
    in.node_id = "kvn-1";
    in.node_name = "me\"\\you";
    in.token = "tok";
    in.transport = addr("[::1]:19080");
    in.control = addr("[::1]:19081");
    in.created_at_unix = 1700000000;
    return in;
}

// A reinstall reads back the listener settings from each service definition the install
// writes, paths with the characters each format quotes included; of several definitions
// the one of the node's transport counts.
TEST(ServedListeners, EveryDefinitionGivesBackWhatItWasWritten) {
    using kestovarn::config::SocketAddr;
    RemoteNodeLaunch l;
    l.remote_binary = "/home/u/bin/kestovarn";
    l.transport = *SocketAddr::parse("127.0.0.1:7001");
    l.control = *SocketAddr::parse("127.0.0.1:7002");
    l.tls_transport = SocketAddr::parse("127.0.0.1:7003");
    l.quic_transport = SocketAddr::parse("[::1]:7004");
    l.tls_cert = "~/pki/it's 100% $HOME\\srv.pem";
    l.tls_key = "/etc/a&b <c>/srv.key";
    l.tls_client_ca = "~/pki/ca.pem";
    const ServedListeners served{l.tls_transport, l.quic_transport, l.tls_cert, l.tls_key, l.tls_client_ca};
    struct Case {
        const char* name;
        std::string definition;
    } cases[] = {
        {"systemd unit", systemd_user_install_script(l)},
        {"nohup supervisor", nohup_supervisor_start_script(l)},
        {"launchd property list", launchd_install_script(l)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_served_listeners(c.definition, l.transport), served) << c.name;

    auto other = l;
    other.transport = *SocketAddr::parse("127.0.0.1:8001");
    other.tls_cert = "/other/srv.pem";
    const auto both = nohup_supervisor_start_script(other) + "\n" + systemd_user_install_script(l);
    EXPECT_EQ(parse_served_listeners(both, l.transport), served);
    EXPECT_EQ(parse_served_listeners(both, other.transport).tls_cert, "/other/srv.pem");
    EXPECT_EQ(parse_served_listeners("#!/bin/sh\nsleep 1\n", l.transport), ServedListeners{});
}

TEST(RemoteFiles, ConfigTomlText) {
    EXPECT_EQ(remote_config_toml(inputs()),
              "[identity]\nnode_id = \"kvn-1\"\nnode_name = \"me\\\"\\\\you\"\nsecret = \"tok\"\n\n[daemon]\n"
              "control_endpoint = \"tcp://[::1]:19081\"\ntransport_listen = \"[::1]:19080\"\ntoken = \"tok\"\n"
              "route_autostart = true\n\n[daemon.token_metadata]\ncreated_at_unix = 1700000000\n"
              "scope = \"daemon-control-transport\"\n");
    auto in = inputs();
    in.local_node_id = "local-id";
    EXPECT_TRUE(remote_config_toml(in).ends_with(
        "scope = \"daemon-control-transport\"\n\n[peers.bootstrap-local]\nnode_id = \"local-id\"\n"
        "node_name = \"local\"\ntrust = \"ssh-bootstrap\"\n"));
    EXPECT_EQ(bootstrap_peer_section("a", std::string("b"), std::string("tcp://127.0.0.1:1"), tcp19080),
              "\n[peers.bootstrap-local]\nnode_id = \"a\"\nnode_name = \"b\"\ntrust = \"ssh-bootstrap\"\n"
              "control_endpoint = \"tcp://127.0.0.1:1\"\ntransport = \"127.0.0.1:19080\"\n");
}

TEST(RemoteFiles, EveryControlCharacterLeavesATomlDocumentTheNodeReads) {
    std::string name;
    for (int c = 0; c < 0x20; ++c) name += static_cast<char>(c);
    name += "\x7f" "é";
    EXPECT_EQ(toml_basic_string(std::string("a\x01\x1f\x7f", 4)), "\"a\\u0001\\u001F\\u007F\"");
    auto in = inputs();
    in.node_name = name;
    in.local_node_id = std::string("id\x02");
    const auto doc = config::decode_config_toml(remote_config_toml(in));
    EXPECT_EQ(doc.identity.node_name, name);
    EXPECT_EQ(doc.daemon.transport_listen, in.transport);
    EXPECT_EQ(doc.daemon.token, "tok");
    EXPECT_EQ(doc.peers.at("bootstrap-local").node_id, std::string("id\x02"));
}

// The defaults probe finds the node's id and name by scanning for key = "value" lines, so the
// remote config.toml keeps double quotes where the local writer would pick a literal string.
TEST(RemoteFiles, TextsStayDoubleQuotedWhereALiteralStringWouldFit) {
    EXPECT_EQ(toml_basic_string("say \"hi\" \\ it's"), "\"say \\\"hi\\\" \\\\ it's\"");
    EXPECT_EQ(toml_basic_string("two\nlines\r\tx"), "\"two\\nlines\\r\\tx\"");
    auto in = inputs();
    in.node_name = "C:\\box";
    const auto text = remote_config_toml(in);
    EXPECT_NE(text.find("\nnode_name = \"C:\\\\box\"\n"), std::string::npos) << text;
    EXPECT_EQ(config::decode_config_toml(text).identity.node_name, "C:\\box");
}

TEST(RemoteFiles, StateDocumentsShareTheCreationTimeAndPassTheirChecks) {
    const auto docs = remote_state_documents(inputs());
    EXPECT_EQ(docs.peer_state,
              "{\"control\":\"tcp://[::1]:19081\",\"schema\":\"kestovarn_peer_state.v1\",\"service_manager\":"
              "\"pending\",\"state\":\"configured\",\"transport\":\"[::1]:19080\",\"updated_at_unix\":1700000000}\n");
    EXPECT_EQ(docs.install_report,
              "{\"phase\":\"write_config\",\"schema\":\"kestovarn_remote_install.v1\",\"service_manager\":"
              "\"pending\",\"state\":\"configured\",\"updated_at_unix\":1700000000}\n");
    EXPECT_NO_THROW(check_remote_state_document("peer_state.json", docs.peer_state, peer_state_schema));
    EXPECT_NO_THROW(check_remote_state_document("health.json", docs.health, health_schema));
    EXPECT_NO_THROW(check_routes_json(empty_routes_json));
    EXPECT_EQ(empty_routes_json.size(), 26u);
}

TEST(RemoteFiles, SelfCheckMessages) {
    struct Case {
        std::function<void()> check;
        std::string expected;
    };
    const Case cases[] = {
        {[] { check_remote_state_document("health.json", "{} x", health_schema); }, "failed to parse health.json: "},
        {[] { check_remote_state_document("health.json", "[]", health_schema); },
         "health.json schema mismatch: expected kestovarn_peer_health.v1, got <missing>"},
        {[] { check_remote_state_document("health.json", "{\"schema\":\"v0\"}", health_schema); },
         "health.json schema mismatch: expected kestovarn_peer_health.v1, got v0"},
        {[] { check_routes_json("{"); }, "failed to parse routes.json: "},
        {[] { check_routes_json("{}"); }, "routes.json version mismatch"},
        {[] { check_routes_json("{\"version\":1.0,\"routes\":[]}"); }, "routes.json version mismatch"},
        {[] { check_routes_json("{\"version\":1,\"routes\":{}}"); }, "routes.json is missing routes array"},
    };
    for (const auto& c : cases) EXPECT_EQ(kvn_test::error_of(c.check).substr(0, c.expected.size()), c.expected);
}

TEST(RemoteFiles, PowerShellWriteCommandText) {
    EXPECT_EQ(remote_file_write_command(ArtifactKind::routes_json, config::RemotePlatform::Windows, "{}"),
              "powershell -NoProfile -ExecutionPolicy Bypass -Command \"$ErrorActionPreference='Stop'; "
              "$userHome=[Environment]::GetFolderPath('UserProfile'); $dir=Join-Path $userHome '.kestovarn'; "
              "New-Item -ItemType Directory -Force -Path $dir | Out-Null; $p=Join-Path $dir 'routes.json'; "
              "$tmp=Join-Path $dir ('routes.json.tmp.'+[Guid]::NewGuid().ToString('N')); try { "
              "$fs=[IO.File]::Open($tmp,'CreateNew','Write','None'); try { [Console]::OpenStandardInput().CopyTo($fs) } "
              "finally { $fs.Close() }; $n=(Get-Item -LiteralPath $tmp).Length; if ($n -ne 2) { throw ($p+': received '+$n+"
              "' of 2 bytes; left unchanged') }; if ((Get-FileHash -Algorithm SHA256 -LiteralPath $tmp).Hash."
              "ToLowerInvariant() -ne '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a') { throw ($p+': "
              "SHA-256 of the received bytes does not match; left unchanged') }; if (Test-Path -LiteralPath $p) { "
              "Remove-Item -LiteralPath $tmp -Force; exit 0 }; Move-Item -LiteralPath $tmp -Destination $p -Force } "
              "finally { if (Test-Path -LiteralPath $tmp) { Remove-Item -LiteralPath $tmp -Force } }\"");
    EXPECT_EQ(remote_file_write_command(ArtifactKind::config_toml, config::RemotePlatform::Windows, "x").find("config.toml.bak"),
              std::string::npos);
    // The helper upload on Windows goes through a temporary file and the same check.
    const auto upload = helper_upload_command("%TEMP%\\k.exe", config::RemotePlatform::Windows, whole_file_of("{}"));
    EXPECT_NE(upload.find("$tmp=$p+'.tmp.'+[Guid]::NewGuid().ToString('N')"), std::string::npos) << upload;
    EXPECT_NE(upload.find("if ($n -ne 2)"), std::string::npos) << upload;
    EXPECT_NE(upload.find("-ne '44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a')"), std::string::npos);
    EXPECT_LT(upload.find("Get-FileHash"), upload.find("Move-Item -LiteralPath $tmp -Destination $p"));
}

// Temporary files of remote writes in `dir`: a target's name, a dot and mktemp's six
// characters.
std::size_t temp_files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const auto name = e.path().filename().string();
        const auto dot = name.rfind('.');
        n += dot != std::string::npos && dot + 7 == name.size() &&
             std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    }
    return n;
}

TEST_F(ScriptHome, PosixWritesKeepRoutesBackUpConfigAndLeaveMode0600) {
    const auto dir = home / ".kestovarn";
    auto write = [&](ArtifactKind kind, const std::string& text) {
        auto r = sh(remote_file_write_command(kind, config::RemotePlatform::Unix, text), home, text);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    write(ArtifactKind::config_toml, "first\n");
    write(ArtifactKind::config_toml, "second\n");
    write(ArtifactKind::routes_json, "{\"version\":1,\"routes\":[{\"id\":\"kept\"}]}");
    write(ArtifactKind::routes_json, std::string(empty_routes_json));
    EXPECT_EQ(kvn_test::read_file(dir / "config.toml"), "second\n");
    EXPECT_EQ(kvn_test::read_file(dir / "config.toml.bak"), "first\n");
    EXPECT_EQ(kvn_test::read_file(dir / "routes.json"), "{\"version\":1,\"routes\":[{\"id\":\"kept\"}]}");
    EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);
    EXPECT_EQ(mode_of(dir / "routes.json"), 0600u);
    EXPECT_EQ(temp_files_in(dir), 0u);
}

// ---- whole files only -----------------------------------------------------------------

// Temporary files of a write left in `dir`.
// Runs `script` with its stdin a pipe that gets `sent` bytes; once the write's temporary
// file exists, the shell gets `sig` and then its stdin ends, as when the SSH session
// goes. The exit code (128+signal when killed).
int cut_by_signal(const std::string& script, const fs::path& home, const fs::path& dir, const std::string& sent, int sig) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const std::string home_env = "HOME=" + home.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        const char* env[] = {home_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
        ::execle("/bin/sh", "sh", "-c", script.c_str(), nullptr, env);
        ::_exit(127);
    }
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(fds[1], sent.data(), sent.size());
    test::eventually([&] { return temp_files_in(dir) != 0; }, 5s);
    ::kill(pid, sig);
    std::this_thread::sleep_for(100ms);
    ::close(fds[1]);
    int status = 0;
    test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 10s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A directory of links to the tools a write uses, without sha256sum and shasum.
fs::path path_without_sha_tools(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* tool :
         {"sh", "mkdir", "dirname", "mktemp", "cat", "wc", "tr", "awk", "chmod", "mv", "rm", "cp", "id", "find", "ls"}) {
        const auto found = test::run({"/bin/sh", "-c", std::string("command -v ") + tool}, 10s).out;
        fs::create_symlink(found.substr(0, found.find('\n')), dir / tool);
    }
    return dir;
}

TEST_F(ScriptHome, RemoteWritesMoveOnlyWholeFilesIntoPlace) {
    const std::string old_text = "the file that was there\n";
    std::string new_text(200000, '\0');
    for (std::size_t i = 0; i < new_text.size(); ++i) new_text[i] = static_cast<char>('a' + (i * 7) % 26);
    struct Writer {
        const char* name;
        std::function<std::string(const std::string&)> command;
        fs::path target;
    } writers[] = {
        {"helper upload",
         [&](const std::string& c) {
             return helper_upload_command((home / "bin" / "kestovarn").string(), config::RemotePlatform::Unix,
                                          whole_file_of(c));
         },
         home / "bin" / "kestovarn"},
        {"install file",
         [](const std::string& c) { return remote_file_write_command(ArtifactKind::config_toml, config::RemotePlatform::Unix, c); },
         home / ".kestovarn" / "config.toml"},
    };
    const auto no_sha = path_without_sha_tools(tmp / "no-sha-bin");
    for (const auto& w : writers) {
        const auto dir = w.target.parent_path();
        fs::create_directories(dir);
        const auto reset = [&] { kvn_test::write_file(w.target, old_text); };
        struct Case {
            const char* name;
            std::string sent;
            bool installs;
        } cases[] = {
            {"whole", new_text, true},
            {"cut off", new_text.substr(0, new_text.size() / 3), false},
            {"one byte short", new_text.substr(0, new_text.size() - 1), false},
            {"same length, other bytes", std::string(new_text.size(), 'z'), false},
            {"empty", "", false},
        };
        for (const auto& c : cases) {
            reset();
            auto r = sh(w.command(new_text), home, c.sent);
            EXPECT_EQ(r.exit_code == 0, c.installs) << w.name << ", " << c.name << ": " << r.err;
            EXPECT_EQ(kvn_test::read_file(w.target), c.installs ? new_text : old_text) << w.name << ", " << c.name;
            if (!c.installs) {
                EXPECT_NE(r.err.find(w.target.filename().string()), std::string::npos) << r.err;
            }
            EXPECT_EQ(temp_files_in(dir), 0u) << w.name << ", " << c.name;
        }
        // Without a SHA-256 tool the byte count alone decides.
        for (const auto& c : cases) {
            reset();
            auto r = test::run({"/bin/sh", "-c", w.command(new_text)}, 60s, c.sent,
                               {{"HOME", home.string()}, {"PATH", no_sha.string()}});
            const bool installs = c.sent.size() == new_text.size();
            EXPECT_EQ(r.exit_code == 0, installs) << w.name << ", no SHA-256 tool, " << c.name << ": " << r.err;
            EXPECT_EQ(kvn_test::read_file(w.target), installs ? c.sent : old_text) << w.name << ", " << c.name;
            EXPECT_EQ(temp_files_in(dir), 0u) << w.name << ", no SHA-256 tool, " << c.name;
        }
        // The remote shell hung up on, or its pipe broken, while the bytes arrive.
        for (int sig : {SIGHUP, SIGPIPE, SIGTERM, SIGINT}) {
            reset();
            const int code = cut_by_signal(w.command(new_text), home, dir, new_text.substr(0, 70000), sig);
            EXPECT_NE(code, 0) << w.name << ", signal " << sig;
            EXPECT_EQ(kvn_test::read_file(w.target), old_text) << w.name << ", signal " << sig;
            EXPECT_EQ(temp_files_in(dir), 0u) << w.name << ", signal " << sig;
        }
    }
}

// GNU sha256sum escapes a file name holding a backslash or a line feed and marks its
// line with a leading backslash; the digests are taken from standard input instead.
TEST_F(ScriptHome, UploadAndChecksumReachPathsWithBackslashesAndLineFeeds) {
    const std::string text = "program bytes\n";
    int n = 0;
    for (const std::string segment : {"a\\b", "a\nb", "a\nEOF\nb", "\\n"}) {
        const auto target = home / std::to_string(n++) / segment / "kestovarn";
        auto upload = sh(helper_upload_command(target.string(), config::RemotePlatform::Unix, whole_file_of(text)), home,
                         text);
        ASSERT_EQ(upload.exit_code, 0) << segment << ": " << upload.err;
        EXPECT_EQ(kvn_test::read_file(target), text) << segment;
        EXPECT_EQ(temp_files_in(target.parent_path()), 0u) << segment;
        auto checksum = sh(helper_checksum_command(target.string(), config::RemotePlatform::Unix), home);
        ASSERT_EQ(checksum.exit_code, 0) << segment << ": " << checksum.err;
        EXPECT_TRUE(shell_checksum_matches(checksum.out, hash_helper_image(text))) << segment << ": " << checksum.out;
    }
}

TEST(RemoteFiles, WholeFileOfAnnouncesLengthAndSha256) {
    const auto f = whole_file_of("abc");
    EXPECT_EQ(f.len, 3u);
    EXPECT_EQ(f.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(posix_whole_file_check(f, "$p").find("!= 3 ]"), std::string::npos);
}

// ---- the defaults probe ----------------------------------------------------------------

TEST(DefaultsParse, LinesAndErrors) {
    auto d = parse_shell_defaults("transport=127.0.0.1:19082\r\ncontrol=127.0.0.1:19083\nnode_id=\nnode_name=   \n"
                                  "config=/x\n",
                                  tcp19080, ctl19081);
    EXPECT_EQ(d.transport, addr("127.0.0.1:19082"));
    EXPECT_EQ(d.control, addr("127.0.0.1:19083"));
    EXPECT_FALSE(d.node_id);
    EXPECT_FALSE(d.node_name);
    EXPECT_EQ(parse_shell_defaults("control=127.0.0.1:19090\n", tcp19080, ctl19081).transport, tcp19080);
    EXPECT_EQ(kvn_test::error_of([] { parse_shell_defaults("transport=nope\n", tcp19080, ctl19081); }),
              "invalid remote transport address nope");
    EXPECT_EQ(kvn_test::error_of([] { parse_shell_defaults("control=x\n", tcp19080, ctl19081); }),
              "invalid remote control address x");
    EXPECT_EQ(kvn_test::error_of(
                  [] { parse_shell_defaults("transport=127.0.0.1:19080\ncontrol=127.0.0.1:19080\n", tcp19080, ctl19081); }),
              "remote defaults returned overlapping transport/control endpoint 127.0.0.1:19080");
    const auto id = resolve_remote_identity(std::nullopt, std::nullopt, "t", d, "host.example");
    EXPECT_EQ(id.node_id.size(), 68u);
    EXPECT_TRUE(id.node_id.starts_with("kvn-"));
    EXPECT_EQ(id.node_name, "host.example");
}

TEST(DefaultsParse, AdminReplies) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {"{\"ok\":false}", "remote admin defaults failed: unknown error"},
        {"{\"ok\":false,\"error\":\"no\"}", "remote admin defaults failed: no"},
        {"not json", "remote admin defaults did not return JSON"},
        {"{\"ok\":true,\"data\":{\"transport\":\"127.0.0.1:1\",\"control\":\"127.0.0.1:2\",\"config\":\"c\"}}",
         "remote admin defaults JSON has invalid data: missing field `node_name`"},
        {"{\"ok\":true,\"data\":{\"transport\":\"127.0.0.1:1\",\"transport\":\"127.0.0.1:1\"}}",
         "remote admin defaults JSON has invalid data: duplicate field `transport`"},
        {"{\"ok\":true,\"data\":{\"transport\":\"127.0.0.1:1\",\"control\":\"127.0.0.1:1\",\"node_name\":\"n\","
         "\"config\":\"c\"}}",
         "remote admin defaults returned overlapping transport/control endpoint 127.0.0.1:1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvn_test::error_of([&] { parse_admin_defaults_reply(c.reply); }), c.expected) << c.reply;
    auto d = parse_admin_defaults_reply("{\"ok\":true,\"data\":[\"127.0.0.1:5\",\"127.0.0.1:6\",null,\"n\",\"c\"]}");
    EXPECT_EQ(d.control, addr("127.0.0.1:6"));
    EXPECT_EQ(d.node_name, "n");
}

// Holds a listening socket on 127.0.0.1:port while it lives.
struct Listener {
    int fd = -1;
    explicit Listener(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// The ports the user's config.toml records are kept while nothing or the user's own node
// listens there; a listener that is not the user's node (another user's node took them)
// is passed over like any other. The stand-in node is a listener whose command line is a
// `node daemon`'s.
TEST_F(ScriptHome, DefaultsScriptKeepsTheRecordedPortsOnlyFromTheUsersOwnNode) {
    const auto base = static_cast<std::uint16_t>(test::free_port());
    // The script goes on standard input, as the framed runner sends it: a command line
    // holding its text would look like a node's.
    auto probe = [&] {
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        auto r = test::run({"/bin/sh", "-s"}, 60s, posix_defaults_script(base, base),
                           {{"HOME", home.string()}, {"PATH", path}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return parse_shell_defaults(r.out, addr("127.0.0.1:1"), addr("127.0.0.1:2"));
    };
    {
        Listener taken(base);
        ASSERT_GE(taken.fd, 0);
        auto fresh = probe();
        EXPECT_NE(fresh.transport.port, base);
        EXPECT_NE(fresh.control.port, fresh.transport.port);
        EXPECT_FALSE(fresh.replaced_transport);
        EXPECT_TRUE(fs::is_directory(home / ".kestovarn"));

        auto in = inputs();
        in.transport = SocketAddr::v4({127, 0, 0, 1}, base);
        in.control = SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(base + 1));
        in.node_id = "kvn-old";
        in.node_name = "old name";
        kvn_test::write_file(home / ".kestovarn" / "config.toml", remote_config_toml(in));
        auto held_by_another = probe();
        EXPECT_NE(held_by_another.transport.port, base);
        EXPECT_EQ(held_by_another.replaced_transport, in.transport);
        EXPECT_EQ(held_by_another.node_id, "kvn-old");
        EXPECT_EQ(held_by_another.node_name, "old name");
    }
    test::Process node({"python3", "-c",
                        "import socket, sys, time\n"
                        "s = socket.socket()\n"
                        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                        "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                        "s.listen()\n"
                        "time.sleep(120)\n",
                        std::to_string(base), "node", "daemon"});
    ASSERT_TRUE(test::wait_for_port(base));
    auto held_by_own_node = probe();
    EXPECT_EQ(held_by_own_node.transport.port, base);
    EXPECT_NE(held_by_own_node.control.port, base);
}

TEST(DefaultsScript, PowerShellCommandText) {
    EXPECT_EQ(powershell_defaults_command(19080, 19081),
              R"PS(powershell -NoProfile -ExecutionPolicy Bypass -Command "$ErrorActionPreference='Stop'; $userHome=[Environment]::GetFolderPath('UserProfile'); $dir=Join-Path $userHome '.kestovarn'; New-Item -ItemType Directory -Force -Path $dir | Out-Null; $config=Join-Path $dir 'config.toml'; $nodeId=''; $nodeName=\"$env:USERNAME@$env:COMPUTERNAME\"; if (Test-Path -LiteralPath $config) { Get-Content -LiteralPath $config | ForEach-Object { if ($_ -match '^node_id = \\\"([^\\\"]+)\\\"') { $nodeId=$Matches[1] }; if ($_ -match '^node_name = \\\"([^\\\"]+)\\\"') { $nodeName=$Matches[1] } } }; Write-Output \"transport=127.0.0.1:19080\"; Write-Output \"control=127.0.0.1:19081\"; Write-Output \"node_id=$nodeId\"; Write-Output \"node_name=$nodeName\"; Write-Output \"config=$config\"")PS");
}

}  // namespace

namespace {

// ---- service definitions --------------------------------------------------------------

RemoteNodeLaunch launch(PersistMode persist, config::RemotePlatform os = config::RemotePlatform::Unix) {
    RemoteNodeLaunch l;
    l.remote_binary = "/opt/ok/bin";
    l.transport = tcp19080;
    l.control = ctl19081;
    l.remote_os = os;
    l.persist = persist;
    return l;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    out.push_back(text.substr(at));
    return out;
}

TEST(ServicePlan, ManagerWordsAndWorkflowByPersistence) {
    struct Case {
        PersistMode persist;
        config::RemotePlatform os;
        ServiceManager manager;
        std::string label, install_action;
        std::size_t steps;
    };
    using P = PersistMode;
    using O = config::RemotePlatform;
    const Case cases[] = {
        {P::none, O::Unix, ServiceManager::nohup_supervisor, "none", "managed nohup supervisor script", 2},
        {P::auto_, O::Windows, ServiceManager::windows_schtasks_user, "windows_schtasks_user",
         "schtasks /Create /SC ONLOGON", 4},
        {P::auto_, O::Auto, ServiceManager::systemd_user, "auto", "systemctl --user enable --now", 4},
        {P::systemd, O::Unix, ServiceManager::systemd_user, "systemd_user", "systemctl --user enable --now", 4},
        {P::nohup, O::Unix, ServiceManager::nohup_supervisor, "nohup_supervisor", "managed nohup supervisor script", 4},
        {P::launchd, O::Unix, ServiceManager::launchd_user, "launchd_user", "launchctl bootstrap gui/<uid>", 4},
        {P::schtasks, O::Unix, ServiceManager::windows_schtasks_user, "windows_schtasks_user",
         "schtasks /Create /SC ONLOGON", 4},
    };
    for (const auto& c : cases) {
        auto plan = remote_service_install_script(launch(c.persist, c.os));
        EXPECT_EQ(plan.service_name, "kestovarn-helper");
        EXPECT_EQ(plan.service_manager, c.manager) << c.label;
        EXPECT_EQ(plan.manager_label, c.label);
        EXPECT_EQ(plan.install_action, c.install_action);
        ASSERT_EQ(plan.workflow.steps.size(), c.steps) << c.label;
        EXPECT_EQ(step_name(plan.workflow.steps[0].step), "noop");
        EXPECT_EQ(plan.workflow.steps[1].phase, LifecyclePhase::install_service);
        if (c.steps == 2) {
            const auto& control = std::get<step::ServiceControl>(plan.workflow.steps[1].step);
            EXPECT_EQ(control.service, "kestovarn-helper");
            continue;
        }
        EXPECT_EQ(std::get<step::RunCommand>(plan.workflow.steps[1].step).command, plan.script);
        const auto& report = std::get<step::WriteArtifact>(plan.workflow.steps[2].step);
        EXPECT_EQ(report.kind, ArtifactKind::install_report_json);
        EXPECT_TRUE(report.contents.starts_with("{\"phase\":\"start_service\",\"schema\":\"kestovarn_remote_install.v1\","
                                                "\"service_manager\":\"" + c.label + "\",\"state\":\"healthy\","
                                                "\"updated_at_unix\":"));
        EXPECT_EQ(report.target, remote_file_plain_write_command(ArtifactKind::install_report_json, c.os, report.contents));
        const auto& health = std::get<step::WriteArtifact>(plan.workflow.steps[3].step);
        EXPECT_TRUE(health.contents.starts_with("{\"schema\":\"kestovarn_peer_health.v1\",\"service_manager\":\"" +
                                                c.label + "\",\"state\":\"healthy\""));
        EXPECT_EQ(plan.workflow.steps[3].phase, LifecyclePhase::record);
    }
}

TEST(ServicePlan, SystemdUnitLines) {
    auto l = launch(PersistMode::systemd);
    auto lines = lines_of(systemd_user_install_script(l));
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[7], "ExecStart='/opt/ok/bin' node daemon --transport 127.0.0.1:19080 --control tcp://127.0.0.1:19081");
    l.token = "t'k";
    l.tls_transport = addr("127.0.0.1:19443");
    l.quic_transport = addr("127.0.0.1:19444");
    l.tls_cert = "/c";
    l.tls_key = "/k";
    l.tls_client_ca = "/ca";
    EXPECT_EQ(lines_of(systemd_user_install_script(l))[7],
              "ExecStart='/opt/ok/bin' node daemon --transport 127.0.0.1:19080 --control tcp://127.0.0.1:19081 "
              "--token 't'\\''k' --tls-transport 127.0.0.1:19443 --quic-transport 127.0.0.1:19444 --tls-cert '/c' "
              "--tls-key '/k' --tls-client-ca '/ca'");
    l.tls_cert = "/c/100% $HOME a\\b";
    EXPECT_NE(lines_of(systemd_user_install_script(l))[7].find(" --tls-cert '/c/100%% $$HOME a\\\\b' "), std::string::npos);
}

// systemd starts no program whose path holds a quote: the unit (and the automatic choice
// that may write it) is refused, while the supervisor's shell runs such a path.
TEST(ServicePlan, AProgramPathSystemdCannotStartIsRefused) {
    auto l = launch(PersistMode::systemd);
    l.remote_binary = "/opt/o'k/bin";
    try {
        (void)remote_service_install_script(l);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::error_chain(e),
                  std::vector<std::string>{"systemd cannot start the program at \"/opt/o'k/bin\": its path holds a quote, "
                                           "a backslash or a control character; install the program at a path without "
                                           "them"});
    }
    l.persist = PersistMode::auto_;
    EXPECT_THROW((void)remote_service_install_script(l), std::exception);
    l.remote_binary = "/opt/\xff/bin";
    try {
        (void)systemd_user_install_script(l);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::error_chain(e).back(), "path contains invalid UTF-8 characters");
    }
    l.remote_binary = "/opt/o'k/bin";
    EXPECT_NE(lines_of(nohup_supervisor_start_script(l))[7].find("  '/opt/o'\\''k/bin' node daemon"), std::string::npos);
}

// The probe takes the automatic script's branch by the same tests, and a plan for the
// host's branch holds that branch alone: the supervisor runs a path systemd cannot start,
// and the unit refuses it.
TEST_F(ScriptHome, AutomaticChoiceFollowsTheHostsBranch) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> tools;
        AutomaticBranch branch;
    } cases[] = {
        {"no user manager", {{"systemctl", "exit 1\n"}}, AutomaticBranch::nohup},
        {"a user manager", {{"systemctl", "exit 0\n"}}, AutomaticBranch::systemd},
        {"Darwin with launchctl", {{"uname", "echo Darwin\n"}, {"launchctl", "exit 0\n"}, {"systemctl", "exit 0\n"}},
         AutomaticBranch::launchd},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto fake = tmp / ("fake" + std::to_string(n++));
        for (const auto& [tool, body] : c.tools) write_exec(fake / tool, "#!/bin/sh\n" + body);
        auto r = sh(automatic_branch_probe_script(), home, "", fake.string());
        ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(parse_automatic_branch(r.out), c.branch) << c.name << ": " << r.out;
    }
    EXPECT_THROW((void)parse_automatic_branch("upstart\n"), std::exception);

    auto l = launch(PersistMode::auto_);
    l.remote_binary = "/opt/o'k/bin";
    const auto nohup = remote_service_install_script(l, AutomaticBranch::nohup);
    EXPECT_EQ(nohup.script, nohup_supervisor_start_script(l));
    EXPECT_EQ(nohup.manager_label, "auto");
    EXPECT_EQ(remote_service_install_script(l, AutomaticBranch::launchd).script, launchd_install_script(l));
    EXPECT_THROW((void)remote_service_install_script(l, AutomaticBranch::systemd), std::exception);
    l.remote_binary = "/opt/ok/bin";
    EXPECT_EQ(remote_service_install_script(l).script, automatic_install_script(l));
}

TEST(ServicePlan, LaunchesCarryNoToken) {
    InstallRemoteArgs args;
    args.remote_token = "secret-token";
    args.persist = PersistMode::auto_;
    const auto l = remote_node_launch("/k", args);
    EXPECT_FALSE(l.token);
    EXPECT_EQ(remote_service_install_script(l).script.find("secret-token"), std::string::npos);
    EXPECT_EQ(format_deploy_remote_command("/k", args).find("secret-token"), std::string::npos);
}

TEST(ServicePlan, ScheduledTaskText) {
    auto l = launch(PersistMode::schtasks, config::RemotePlatform::Windows);
    l.remote_binary = "C:\\Program Files\\k.exe";
    l.token = "tok";
    l.tls_transport = addr("127.0.0.1:19443");
    l.tls_cert = "C:\\c.pem";
    EXPECT_EQ(schtasks_install_script(l),
              "schtasks /Create /TN kestovarn_helper /SC ONLOGON /RL LIMITED /F /TR \"\\\"C:\\Program Files\\k.exe\\\" "
              "node daemon --transport 127.0.0.1:19080 --control tcp://127.0.0.1:19081 --token \\\"tok\\\" "
              "--tls-transport 127.0.0.1:19443\" && schtasks /Run /TN kestovarn_helper");
    l.remote_binary = "C:\\Program Files (x86)\\it's $x caf\xc3\xa9\\k.exe";
    EXPECT_NE(schtasks_install_script(l).find("/TR \"\\\"C:\\Program Files (x86)\\it's $x caf\xc3\xa9\\k.exe\\\" node"),
              std::string::npos);
}

// cmd.exe reads the line first: it expands "%" even inside quotes, and the values stand
// outside its quotes, where "&", "|", "<", ">" and "^" act.
TEST(ServicePlan, ScheduledTaskRefusesWhatCmdWouldRead) {
    for (const char* path : {"C:\\100%\\k.exe", "C:\\%PATH%\\k.exe", "C:\\a&b\\k.exe", "C:\\a|b\\k.exe", "C:\\a<b\\k.exe",
                             "C:\\a>b\\k.exe", "C:\\a^b\\k.exe", "C:\\a\"b\\k.exe", "C:\\a\nb\\k.exe"}) {
        auto l = launch(PersistMode::schtasks, config::RemotePlatform::Windows);
        l.remote_binary = path;
        try {
            (void)remote_service_install_script(l);
            ADD_FAILURE() << path << ": no error";
        } catch (const std::exception& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("cannot write ")) << e.what();
            EXPECT_NE(std::string(e.what()).find("into the scheduled task's command: cmd.exe would read"),
                      std::string::npos)
                << e.what();
        }
    }
}

// A recording stand-in: each call's arguments go to calls.log, and it answers 0.
void stand_in(const fs::path& dir, const std::string& name, const std::string& body = "") {
    write_exec(dir / name, "#!/bin/sh\necho \"" + name + " $*\" >> \"" + (dir / "calls.log").string() + "\"\n" + body +
                               "exit 0\n");
}

TEST_F(ScriptHome, SystemdUnitPassesVerifyAndIsStartedThroughSystemctl) {
    const auto bin = tmp / "bin" / "kestovarn";
    write_exec(bin, "#!/bin/sh\nexec sleep 1000\n");
    const auto fake = tmp / "fake";
    stand_in(fake, "systemctl");
    stand_in(fake, "loginctl");
    auto l = launch(PersistMode::systemd);
    l.remote_binary = bin.string();
    auto r = sh(systemd_user_install_script(l), home, "", fake.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto unit = home / ".config" / "systemd" / "user" / "kestovarn-helper.service";
    ASSERT_TRUE(fs::exists(unit));
    EXPECT_NE(kvn_test::read_file(unit).find("ExecStart='" + bin.string() + "' node daemon"), std::string::npos);
    const auto calls = kvn_test::read_file(fake / "calls.log");
    EXPECT_TRUE(calls.starts_with("systemctl --user show-environment\nloginctl enable-linger ")) << calls;
    EXPECT_TRUE(calls.ends_with("systemctl --user daemon-reload\nsystemctl --user enable kestovarn-helper.service\n"
                                "systemctl --user restart kestovarn-helper.service\n"))
        << calls;

    const auto runtime = tmp / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto verify = test::run({"systemd-analyze", "verify", "--user", unit.string()}, 60s, "",
                            {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

// The remote unit for every path of the table, with the program present there: systemd's
// verdict, and what the stand-in manager would start.
TEST_F(ScriptHome, SystemdUnitForEveryPathItCanRunPassesVerify) {
    const auto fake = tmp / "fake";
    stand_in(fake, "systemctl");
    stand_in(fake, "loginctl");
    int n = 0;
    for (const auto& row : test::awkward_paths) {
        for (const bool awkward_program : {false, true}) {
            const auto dir = tmp / "paths" / std::to_string(n);
            const auto place = dir / row.segment;
            const auto user_home = tmp / "homes" / std::to_string(n++);
            fs::create_directories(place);
            fs::create_directories(user_home);
            auto l = launch(PersistMode::systemd);
            l.remote_binary = ((awkward_program ? place : dir) / "kestovarn").string();
            l.tls_transport = addr("[::1]:19443");
            l.tls_cert = (place / "cert.pem").string();
            l.tls_client_ca = (place / "ca.pem").string();
            const std::string what = std::string(row.name) + (awkward_program ? " (program)" : " (arguments)");
            if (!row.argument || (awkward_program && !row.program)) {
                EXPECT_THROW((void)systemd_user_install_script(l), std::exception) << what;
                continue;
            }
            fs::copy_file("/bin/true", l.remote_binary);
            auto r = sh(systemd_user_install_script(l), user_home, "", fake.string());
            ASSERT_EQ(r.exit_code, 0) << what << r.err;
            const auto unit = user_home / ".config" / "systemd" / "user" / "kestovarn-helper.service";
            const auto verdict = test::verify_unit(unit.string(), user_home.string());
            EXPECT_TRUE(verdict.clean) << what << ":\n" << verdict.output << kvn_test::read_file(unit);
            const auto reading = test::standin_reading(unit.string());
            EXPECT_EQ(reading["path"], l.remote_binary) << what << reading.dump();
            auto argv = reading["argv"];
            ASSERT_TRUE(argv.is_array() && !argv.empty()) << what << reading.dump();
            argv.erase(argv.begin());
            EXPECT_EQ(argv, nlohmann::json({"node", "daemon", "--transport", "127.0.0.1:19080", "--control",
                                            "tcp://127.0.0.1:19081", "--tls-transport", "[::1]:19443", "--tls-cert",
                                            *l.tls_cert, "--tls-client-ca", *l.tls_client_ca}))
                << what;
        }
    }
}

// The property list for every path (launchd reads any text), parsed back by an XML reader.
TEST_F(ScriptHome, LaunchAgentCarriesEveryPath) {
    const auto fake = tmp / "fake";
    stand_in(fake, "launchctl");
    auto rows = test::awkward_paths;
    rows.push_back({"carriage return and markup", "a\rb <x> & \"y\" 'z'", true, true});
    for (const auto& row : rows) {
        auto l = launch(PersistMode::launchd);
        l.remote_binary = "/opt/" + row.segment + "/k";
        l.tls_cert = "/c/" + row.segment;
        auto r = sh(launchd_install_script(l), home, "", fake.string());
        ASSERT_EQ(r.exit_code, 0) << row.name << r.err;
        const auto plist = home / "Library" / "LaunchAgents" / "com.kestovarn.helper.plist";
        auto parsed = test::run({"python3", "-c",
                                 "import plistlib,sys,json; print(json.dumps(plistlib.load(open(sys.argv[1],'rb'))))",
                                 plist.string()},
                                60s);
        ASSERT_EQ(parsed.exit_code, 0) << row.name << parsed.err << kvn_test::read_file(plist);
        const auto doc = nlohmann::json::parse(parsed.out);
        EXPECT_EQ(doc["ProgramArguments"],
                  nlohmann::json({l.remote_binary, "node", "daemon", "--transport", "127.0.0.1:19080", "--control",
                                  "tcp://127.0.0.1:19081", "--tls-cert", *l.tls_cert}))
            << row.name;
        EXPECT_EQ(doc["StandardOutPath"], home.string() + "/.kestovarn/log/launchd.log");
    }
    auto l = launch(PersistMode::launchd);
    l.remote_binary = "/opt/a\x01" "b/k";
    EXPECT_THROW((void)launchd_install_script(l), std::exception);
    l.remote_binary = "/opt/\xc3/k";
    try {
        (void)launchd_install_script(l);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(common::error_chain(e).back(), "path contains invalid UTF-8 characters");
    }
}

TEST_F(ScriptHome, LaunchAgentPropertyListHoldsTheRealHome) {
    const auto fake = tmp / "fake";
    stand_in(fake, "launchctl");
    auto l = launch(PersistMode::launchd);
    l.remote_binary = "/opt/a&b/k";
    l.tls_transport = addr("127.0.0.1:19443");
    auto r = sh(launchd_install_script(l), home, "", fake.string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto plist = home / "Library" / "LaunchAgents" / "com.kestovarn.helper.plist";
    const auto calls = kvn_test::read_file(fake / "calls.log");
    EXPECT_NE(calls.find("launchctl bootstrap gui/" + std::to_string(::getuid()) + " " + plist.string()),
              std::string::npos) << calls;
    EXPECT_NE(calls.find("launchctl kickstart -k gui/" + std::to_string(::getuid()) + "/com.kestovarn.helper"),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(home / ".kestovarn" / "log"));
    auto parsed = test::run(
        {"python3", "-c",
         "import plistlib,sys,json; d=plistlib.load(open(sys.argv[1],'rb')); print(json.dumps(d, sort_keys=True))",
         plist.string()},
        60s);
    ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
    const auto doc = nlohmann::json::parse(parsed.out);
    EXPECT_EQ(doc["Label"], "com.kestovarn.helper");
    EXPECT_EQ(doc["StandardOutPath"], home.string() + "/.kestovarn/log/launchd.log");
    EXPECT_EQ(doc["StandardErrorPath"], home.string() + "/.kestovarn/log/launchd.log");
    EXPECT_EQ(doc["ProgramArguments"],
              nlohmann::json({"/opt/a&b/k", "node", "daemon", "--transport", "127.0.0.1:19080", "--control",
                              "tcp://127.0.0.1:19081", "--tls-transport", "127.0.0.1:19443"}));
    EXPECT_EQ(doc["KeepAlive"], true);
}

// ---- the nohup supervisor ---------------------------------------------------------------

// pids of processes whose command line holds `marker`.
std::vector<int> processes_with(const std::string& marker) {
    auto r = test::run({"pgrep", "-f", marker}, 10s);
    std::vector<int> pids;
    std::istringstream in(r.out);
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

class Supervisor : public ScriptHome {
protected:
    // A daemon stand-in that ends at once on SIGTERM (sleep does), so a stop racing the
    // supervisor's restart loop would leave one behind; its odd duration marks it.
    fs::path bin = tmp / "bin" / "kvn-daemon-standin";
    std::string marker = "sleep 1000." + std::to_string(::getpid());
    RemoteNodeLaunch l = launch(PersistMode::nohup);

    void SetUp() override {
        ScriptHome::SetUp();
        write_exec(bin, "#!/bin/sh\nexec " + marker + "\n");
        l.remote_binary = bin.string();
        l.transport = SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(30000 + ::getpid() % 20000));
    }
    void TearDown() override {
        for (int pid : processes_with(tmp.path().string())) ::kill(pid, SIGKILL);
        for (int pid : processes_with(marker)) ::kill(pid, SIGKILL);
    }
    std::string read_pid(const char* which) {
        auto path = (home / ".kestovarn" / "run").string() + "/helper-" + std::to_string(l.transport.port) + which;
        return fs::exists(path) ? kvn_test::read_file(path) : std::string();
    }
    // The supervisor runs as "/bin/sh $HOME/.kestovarn/run/helper-PORT.supervisor.sh" (this
    // test's port; the home holds characters that a pgrep pattern would read as syntax).
    std::string supervisor_script() const { return "helper-" + std::to_string(l.transport.port) + ".supervisor.sh"; }
    std::string supervisor_log() const {
        const auto name = "helper-" + std::to_string(l.transport.port) + ".log";
        return kvn_test::read_file(home / ".kestovarn" / "log" / name);
    }
    // How often the supervisor has said it restarts the daemon.
    std::size_t restarts() const {
        const auto log = supervisor_log();
        const std::string line = "restarting in 1s";
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // The daemon's pid once the supervisor has written it.
    int wait_child() {
        for (int i = 0; i < 100; ++i) {
            auto text = read_pid(".child.pid");
            if (!text.empty()) return std::stoi(text);
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
};

TEST_F(Supervisor, EveryStopLeavesNoDaemonAndEveryStartExactlyOne) {
    for (int round = 0; round < 3; ++round) {
        auto start = sh(nohup_supervisor_start_script(l), home);
        ASSERT_EQ(start.exit_code, 0) << start.err;
        // A second start over a running one (a reinstall) replaces it.
        auto again = sh(nohup_supervisor_start_script(l), home);
        ASSERT_EQ(again.exit_code, 0) << again.err;
        const int child = wait_child();
        ASSERT_GT(child, 0);
        if (round % 2 == 1) {
            // The daemon dies; the stop comes while the supervisor waits to restart it.
            const auto before = restarts();
            ::kill(child, SIGTERM);
            ASSERT_TRUE(test::eventually([&] { return restarts() > before; }, 10s)) << supervisor_log();
        } else {
            EXPECT_EQ(processes_with(marker).size(), 1u) << "round " << round;
        }
        auto stop = sh(host_stop_command(l.transport), home);
        EXPECT_NE(stop.out.find("stopped"), std::string::npos);
        // No supervisor is left that could start the daemon again.
        EXPECT_TRUE(processes_with(supervisor_script()).empty()) << "round " << round;
        EXPECT_TRUE(processes_with(marker).empty()) << "round " << round;
        EXPECT_TRUE(read_pid(".pid").empty());
    }
}

// The supervisor's shell starts the program at every path of the table, quotes and line
// feeds included, with exactly the arguments it was given; a line "EOF" in a path does
// not end the here-document that writes the supervisor script.
TEST_F(Supervisor, StartsTheProgramAtEveryPath) {
    int n = 0;
    for (const auto& row : test::awkward_paths) {
        const auto place = tmp / "paths" / std::to_string(n++) / row.segment;
        l.remote_binary = (place / "k").string();
        l.tls_cert = (place / "cert.pem").string();
        write_exec(l.remote_binary, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"${0%/*}/argv\"\nexec " + marker + "\n");
        auto start = sh(nohup_supervisor_start_script(l), home);
        ASSERT_EQ(start.exit_code, 0) << row.name << start.err;
        const auto argv_file = place / "argv";
        test::eventually([&] { return fs::exists(argv_file) && fs::file_size(argv_file) > 0; }, 5s);
        ASSERT_TRUE(fs::exists(argv_file)) << row.name;
        std::vector<std::string> argv;
        const auto text = kvn_test::read_file(argv_file);
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            argv.push_back(text.substr(at, end - at));
        EXPECT_EQ(argv, (std::vector<std::string>{l.remote_binary, "node", "daemon", "--transport", l.transport.to_string(),
                                                  "--control", "tcp://127.0.0.1:19081", "--tls-cert", *l.tls_cert}))
            << row.name;
        // The next row's start stops this supervisor first; the fixture ends the last one.
    }
}

TEST_F(Supervisor, RestartsTheDaemonAfterItExits) {
    auto start = sh(nohup_supervisor_start_script(l), home);
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const int first = wait_child();
    ::kill(first, SIGKILL);
    int second = -1;
    for (int i = 0; i < 60 && (second <= 0 || second == first); ++i) {
        std::this_thread::sleep_for(100ms);
        auto text = read_pid(".child.pid");
        second = text.empty() ? -1 : std::stoi(text);
    }
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    const auto log = supervisor_log();
    EXPECT_NE(log.find("kestovarn node daemon exited status=137; restarting in 1s"), std::string::npos) << log;
    auto status = sh(nohup_status_snippet(l.transport), home);
    EXPECT_NE(status.out.find("supervisor running pid="), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("helper running pid=" + std::to_string(second)), std::string::npos);
}

}  // namespace
