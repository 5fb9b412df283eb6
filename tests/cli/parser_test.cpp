// The command-line contract: value syntax, usage errors, global options, help requests.
#include <gtest/gtest.h>

#include "cli/enums.hpp"
#include "cli/support.hpp"

namespace kestovarn::cli::test {
namespace {

struct Rejected {
    std::vector<std::string> args;
    UsageKind kind;
    std::string message;  // exact text
    friend void PrintTo(const Rejected& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }
};

class UsageErrors : public ::testing::TestWithParam<Rejected> {};

TEST_P(UsageErrors, EndWithTheirKindAndText) {
    const auto& c = GetParam();
    auto e = usage_error(c.args);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.exit_code(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrors,
    ::testing::Values(
        Rejected{{"proxy"}, UsageKind::missing_required, "the following required arguments were not provided:\n  <TARGET>"},
        Rejected{{"up"}, UsageKind::missing_required,
                 "the following required arguments were not provided:\n  --target <TARGET>\n  --local-proxy <LOCAL_PROXY>"},
        Rejected{{"vscode", "up", "--target", "h", "--local-proxy", "p"}, UsageKind::missing_required,
                 "the following required arguments were not provided:\n  --workspace <WORKSPACE>"},
        Rejected{{"vscode", "apply-settings", "--target", "h", "--workspace", "w"}, UsageKind::missing_required,
                 "the following required arguments were not provided:\n  --proxy-url <PROXY_URL>"},
        Rejected{{"daemon-install-worker"}, UsageKind::missing_required,
                 "the following required arguments were not provided:\n  --install-log <INSTALL_LOG>"},
        Rejected{{"host", "box"}, UsageKind::missing_subcommand, "'kestovarn host' requires a subcommand but one was not provided"},
        Rejected{{"daemon", "--json"}, UsageKind::missing_subcommand,
                 "'kestovarn daemon' requires a subcommand but one was not provided"},
        Rejected{{"node", "control", "--token", "t"}, UsageKind::missing_subcommand,
                 "'kestovarn node control' requires a subcommand but one was not provided"},
        Rejected{{"config", "insp"}, UsageKind::unknown_subcommand, "unrecognized subcommand 'insp'"},
        Rejected{{"vscode", "Status"}, UsageKind::unknown_subcommand, "unrecognized subcommand 'Status'"},
        Rejected{{"remote", "serve"}, UsageKind::unknown_subcommand, "unrecognized subcommand 'serve'"},
        Rejected{{"status", "--json", "--json"}, UsageKind::repeated_argument, "the argument '--json' cannot be used multiple times"},
        Rejected{{"events", "--job", "a", "--job", "b"}, UsageKind::repeated_argument,
                 "the argument '--job <JOB>' cannot be used multiple times"},
        Rejected{{"install-remote", "h", "--insecure-ignore-host-key", "--no-known-hosts"}, UsageKind::repeated_argument,
                 "the argument '--insecure-ignore-host-key' cannot be used multiple times"},
        Rejected{{"proxy", "h", "--ssh-arg", "-F"}, UsageKind::missing_value,
                 "a value is required for '--ssh-arg <SSH_ARGS>' but none was supplied"},
        Rejected{{"up", "--target", "h", "--local-proxy", "p", "--no-proxy"}, UsageKind::missing_value,
                 "a value is required for '--no-proxy <NO_PROXY>' but none was supplied"},
        Rejected{{"config", "cert-import", "s", "--tls-cert="}, UsageKind::missing_value,
                 "a value is required for '--tls-cert <TLS_CERT>' but none was supplied"},
        Rejected{{"node", "control", "forward", "h", "--volatile=true"}, UsageKind::unknown_argument,
                 "unexpected value 'true' for '--volatile' found; no more were expected"},
        Rejected{{"up", "--version"}, UsageKind::unknown_argument, "unexpected argument '--version' found"},
        Rejected{{"vscode", "diagnose", "--target", "x"}, UsageKind::unknown_argument, "unexpected argument '--target' found"},
        Rejected{{"host", "box", "status", "--persist", "none"}, UsageKind::unknown_argument,
                 "unexpected argument '--persist' found"},
        Rejected{{"control", "status", "--addr", "127.0.0.1:1"}, UsageKind::unknown_argument, "unexpected argument '--addr' found"},
        Rejected{{"service", "install", "--scope", "user"}, UsageKind::unknown_argument, "unexpected argument '--scope' found"},
        Rejected{{"remote", "admin", "--stdio"}, UsageKind::unknown_argument, "unexpected argument '--stdio' found"},
        Rejected{{"node", "control", "status", "--json"}, UsageKind::unknown_argument, "unexpected argument '--json' found"},
        Rejected{{"node", "control", "jobs", "extra"}, UsageKind::unknown_argument, "unexpected argument 'extra' found"},
        Rejected{{"config", "import-descriptor", "a", "b", "c"}, UsageKind::unknown_argument, "unexpected argument 'c' found"},
        Rejected{{"node", "reverse-x"}, UsageKind::unknown_subcommand, "unrecognized subcommand 'reverse-x'"},
        Rejected{{"node", "control", "reverse", "h", "-l", "127.0.0.1:1080"}, UsageKind::unknown_argument,
                 "unexpected argument '-l' found"},
        Rejected{{"daemon", "install", "--install-dir", "/opt/bin"}, UsageKind::unknown_argument,
                 "unexpected argument '--install-dir' found"}));

// Value syntax: strict decimal numbers, IP literals, socket addresses.
struct ValueCase {
    std::vector<std::string> args;
    std::optional<std::string> error;  // exact message; nullopt when accepted
    friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }
};

class ValueSyntax : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueSyntax, AcceptsOrRefuses) {
    const auto& c = GetParam();
    if (!c.error) {
        EXPECT_NO_THROW(extract(c.args));
        return;
    }
    auto e = usage_error(c.args);
    EXPECT_EQ(e.kind(), UsageKind::invalid_value);
    EXPECT_EQ(std::string(e.what()), *c.error);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ValueSyntax,
    ::testing::Values(
        ValueCase{{"proxy", "h", "--port", "0"}, std::nullopt}, ValueCase{{"proxy", "h", "--port", "65535"}, std::nullopt},
        ValueCase{{"proxy", "h", "--port", "65536"}, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
        ValueCase{{"proxy", "h", "--port", "010"}, std::nullopt},
        ValueCase{{"proxy", "h", "--port", "0x10"}, "invalid value '0x10' for '--port <PORT>': invalid digit found in string"},
        ValueCase{{"proxy", "h", "--port", " 22"}, "invalid value ' 22' for '--port <PORT>': invalid digit found in string"},
        ValueCase{{"proxy", "h", "--port=-1"}, "invalid value '-1' for '--port <PORT>': invalid digit found in string"},
        ValueCase{{"proxy", "h", "--quic-receive-window", "4294967295"}, std::nullopt},
        ValueCase{{"proxy", "h", "--quic-receive-window", "4294967296"},
                  "invalid value '4294967296' for '--quic-receive-window <QUIC_RECEIVE_WINDOW>': 4294967296 is not in "
                  "0..=4294967295"},
        ValueCase{{"host", "b", "exec", "--timeout-secs", "18446744073709551616"},
                  "invalid value '18446744073709551616' for '--timeout-secs <TIMEOUT_SECS>': number too large to fit in "
                  "target type"},
        ValueCase{{"host", "b", "exec", "--timeout-secs", "+45"}, std::nullopt},
        ValueCase{{"host", "b", "logs", "--lines", ""},
                  "invalid value '' for '--lines <LINES>': cannot parse integer from empty string"},
        ValueCase{{"proxy", "h", "--listen", "[::1]:1080"}, std::nullopt},
        ValueCase{{"proxy", "h", "--listen", "0.0.0.0:1080"}, std::nullopt},
        ValueCase{{"proxy", "h", "--listen", "localhost:1080"},
                  "invalid value 'localhost:1080' for '--listen <LISTEN>': invalid socket address syntax"},
        ValueCase{{"control", "--addr", "127.0.0.1", "status"},
                  "invalid value '127.0.0.1' for '--addr <ADDR>': invalid socket address syntax"},
        ValueCase{{"up", "--target", "h", "--local-proxy", "p", "--remote-bind", "::1"}, std::nullopt},
        ValueCase{{"up", "--target", "h", "--local-proxy", "p", "--remote-bind", "localhost"},
                  "invalid value 'localhost' for '--remote-bind <REMOTE_BIND>': invalid IP address syntax"},
        ValueCase{{"remote", "--tcp-listen", "[::]:19080"}, std::nullopt},
        ValueCase{{"host", "b", "--remote-quic-transport", "example:19443", "status"},
                  "invalid value 'example:19443' for '--remote-quic-transport <REMOTE_QUIC_TRANSPORT>': invalid socket "
                  "address syntax"}));

// The enumeration error: the rejected word, the option, every word in order, the tip.
TEST(Enumerations, ListPossibleValuesAndSuggestASimilarOne) {
    auto e = usage_error({"route", "h", "--direction", "remote-uses-lokal"});
    EXPECT_EQ(std::string(e.what()),
              "invalid value 'remote-uses-lokal' for '--direction <DIRECTION>'\n"
              "  [possible values: local-uses-remote, remote-uses-local]\n\n"
              "  tip: a similar value exists: 'remote-uses-local'");
}

TEST(Enumerations, MatchWordsExactlyWithoutTip) {
    for (const auto* word : {"plain_tcp", "TLS-TCP", "tls", "native-quic", "auto "}) {
        auto e = usage_error({"proxy", "h", "--remote-transport", word});
        EXPECT_EQ(e.kind(), UsageKind::invalid_value) << word;
        EXPECT_NE(std::string(e.what()).find(
                      "[possible values: auto, ssh-native, quic-native, quic, tls-tcp, plain-tcp, exec, tcp]"),
                  std::string::npos)
            << word;
    }
    auto e = usage_error({"daemon", "install", "--scope", "session"});
    EXPECT_EQ(std::string(e.what()), "invalid value 'session' for '--scope <SCOPE>'\n  [possible values: auto, user, system]");
}

TEST(Enumerations, ShowInvalidUtf8AsReplacementCharacters) {
    auto e = usage_error({"host", "b", "--persist", "no\xffne", "status"});
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid value 'no\xEF\xBF\xBDne' for '--persist <PERSIST>'\n"))
        << e.what();
}

TEST(Enumerations, AcceptEveryWordOnAnyPlatform) {
    EXPECT_NO_THROW(extract({"host", "b", "--persist", "schtasks", "status"}));
    EXPECT_NO_THROW(extract({"node", "control", "node-ensure", "--scope", "session"}));
    EXPECT_EQ(usage_error({"host", "b", "--persist", "Auto", "status"}).kind(), UsageKind::invalid_value);
}

// The configuration's own enums must keep the word order the command line declares.
TEST(Enumerations, ConfigTypesFollowTheWordOrder) {
    const auto& t = EnumWords<TransportMode>::spec.words;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(config::word_of(static_cast<TransportMode>(i)), t[i]);
    const auto& d = EnumWords<DeployPolicy>::spec.words;
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(config::word_of(static_cast<DeployPolicy>(i)), d[i]);
    const auto& r = EnumWords<RemotePlatform>::spec.words;
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(config::word_of(static_cast<RemotePlatform>(i)), r[i]);
    const auto& w = EnumWords<WorkloadHint>::spec.words;
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(config::word_of(static_cast<WorkloadHint>(i)), w[i]);
}

struct TcpCase {
    std::string text;
    std::string host;  // empty with an error
    std::uint16_t port = 0;
    std::string error;
    friend void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.text; }
};

class TcpTargets : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpTargets, ParseOrNameTheirFault) {
    const auto& c = GetParam();
    if (c.error.empty()) {
        auto r = command_of<cli_cmd::Proxy>({"proxy", "h", "--tcp-target", c.text}).args;
        ASSERT_TRUE(r.tcp_target);
        EXPECT_EQ(r.tcp_target->host, c.host);
        EXPECT_EQ(r.tcp_target->port, c.port);
        return;
    }
    auto e = usage_error({"route", "h", "--tcp-target", c.text});
    EXPECT_EQ(e.kind(), UsageKind::invalid_value);
    EXPECT_EQ(std::string(e.what()), "invalid value '" + c.text + "' for '--tcp-target <HOST:PORT>': " + c.error);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, TcpTargets,
                         ::testing::Values(TcpCase{"dbhost:5432", "dbhost", 5432, ""}, TcpCase{"[fd00::1]:22", "fd00::1", 22, ""},
                                           TcpCase{"fd00::1:22", "fd00::1", 22, ""}, TcpCase{"a:b:22", "a:b", 22, ""},
                                           TcpCase{"host:+80", "host", 80, ""}, TcpCase{":80", "", 0, "TCP target host cannot be empty"},
                                           TcpCase{"host", "", 0, "expected host:port"},
                                           TcpCase{"[fd00::1]", "", 0, "expected [ipv6]:port"},
                                           TcpCase{"host:70000", "", 0, "invalid TCP target port 70000"},
                                           TcpCase{"host:", "", 0, "invalid TCP target port "},
                                           TcpCase{"host:-1", "", 0, "invalid TCP target port -1"}));

TEST(Values, DashValuesOnlyInTheAttachedForm) {
    auto r = command_of<cli_cmd::Proxy>({"proxy", "h", "--ssh-arg=-F", "--ssh-arg=-v", "-J", "a,b"}).args;
    EXPECT_EQ(r.ssh_args, (std::vector<std::string>{"-F", "-v"}));
    EXPECT_EQ(r.jump, (std::vector<std::string>{"a,b"}));
    auto p = command_of<cli_cmd::Proxy>({"proxy", "h", "-p2222", "-i", "a", "-ib", "--identity=c"}).args;
    EXPECT_EQ(p.port, 2222);
    EXPECT_EQ(p.identity, (std::vector<std::filesystem::path>{"a", "b", "c"}));
}

TEST(Values, TextMayBeEmptyAndIsTakenUnchanged) {
    auto r = command_of<cli_cmd::Up>({"up", "--target", "h", "--local-proxy", "p", "--no-proxy="}).args;
    EXPECT_EQ(r.no_proxy, "");
    auto c = command_of<cli_cmd::Control>({"control", "--endpoint", "", "status"}).args;
    EXPECT_EQ(c.endpoint, "");
}

TEST(GlobalOptions, LogIsAcceptedAfterAnySubcommand) {
    EXPECT_EQ(extract({"status"}).log, "info");
    EXPECT_EQ(extract({"--log", "debug", "status"}).log, "debug");
    EXPECT_EQ(extract({"status", "--log", "debug"}).log, "debug");
    EXPECT_EQ(extract({"vscode", "status", "--log=trace"}).log, "trace");
    EXPECT_EQ(usage_error({"--log", "a", "status", "--log", "b"}).kind(), UsageKind::repeated_argument);
}

TEST(GlobalOptions, DaemonScopeAndJsonFollowTheSubcommand) {
    auto before = command_of<cli_cmd::Daemon>({"daemon", "--scope", "user", "install"}).args;
    auto after = command_of<cli_cmd::Daemon>({"daemon", "install", "--scope", "user"}).args;
    EXPECT_EQ(before.scope, DaemonCommandScope::User);
    EXPECT_EQ(after.scope, DaemonCommandScope::User);
    auto serve = command_of<cli_cmd::Daemon>({"daemon", "serve", "--json", "--name", "edge-1"}).args;
    EXPECT_TRUE(serve.json);
    EXPECT_EQ(std::get<daemon_cmd::Serve>(serve.command).args.name, "edge-1");
}

TEST(HelpRequests, EndParsingWithTheirCommandPath) {
    struct Case {
        std::vector<std::string> args;
        UsageKind kind;
        std::vector<std::string> path;
    };
    const Case cases[] = {
        {{}, UsageKind::help_on_empty, {"kestovarn"}},
        {{"vscode"}, UsageKind::help_on_empty, {"kestovarn", "vscode"}},
        {{"node", "control"}, UsageKind::help_on_empty, {"kestovarn", "node", "control"}},
        {{"host"}, UsageKind::help_on_empty, {"kestovarn", "host"}},
        {{"--help"}, UsageKind::help, {"kestovarn"}},
        {{"status", "-h"}, UsageKind::help, {"kestovarn", "status"}},
        {{"help"}, UsageKind::help, {"kestovarn"}},
        {{"help", "vscode", "up"}, UsageKind::help, {"kestovarn", "vscode", "up"}},
        {{"vscode", "help", "diagnose"}, UsageKind::help, {"kestovarn", "vscode", "diagnose"}},
        {{"--version"}, UsageKind::version, {"kestovarn"}},
        {{"-V"}, UsageKind::version, {"kestovarn"}},
        {{"--log", "kestovarn=bogus", "--version"}, UsageKind::version, {"kestovarn"}},
    };
    for (const auto& c : cases) {
        auto e = usage_error(c.args);
        EXPECT_EQ(e.kind(), c.kind) << ::testing::PrintToString(c.args);
        EXPECT_EQ(e.command_path(), c.path) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(usage_error({"--help"}).exit_code(), 0);
    EXPECT_EQ(usage_error({}).exit_code(), 2);
}

TEST(Commands, RunWithoutArgumentsWhenNothingIsRequired) {
    EXPECT_NO_THROW(extract({"remote"}));
    EXPECT_NO_THROW(extract({"daemon", "serve"}));
    EXPECT_NO_THROW(extract({"down", "--json"}));
    EXPECT_EQ(usage_error({"reverse"}).kind(), UsageKind::missing_required);
    EXPECT_EQ(usage_error({"route"}).kind(), UsageKind::missing_required);
}

TEST(Similarity, JaroMatchesKnownValues) {
    EXPECT_DOUBLE_EQ(jaro_similarity("abc", "abc"), 1.0);
    EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
    EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.9444, 1e-4);
    EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.7667, 1e-4);
}

}  // namespace
}  // namespace kestovarn::cli::test
