// Help pages: the about lines, help sentences, value names, defaults and possible values
// in definition order, and nothing hidden.
#include <gtest/gtest.h>

#include "cli/support.hpp"

namespace kestovarn::cli::test {
namespace {

std::string help_of(const std::vector<std::string>& path) { return render_help(build_cli_command(), path); }

void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& p : parts) {
        auto found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
        at = found + p.size();
    }
}

void expect_absent(const std::string& text, const std::vector<std::string>& parts) {
    for (const auto& p : parts) EXPECT_EQ(text.find(p), std::string::npos) << p << "\n" << text;
}

TEST(Help, TopLevelShowsTheSevenUserCommandsInOrder) {
    auto text = help_of({});
    expect_in_order(text, {"SOCKS5H/HTTP TCP/UDP proxy over peer node transports", "Usage: kestovarn", "  daemon ", "  up ",
                           "Ensure a daemon-owned proxy session", "  down ", "Stop a daemon-owned proxy session",
                           "  status ", "Show daemon-owned proxy state", "  events ", "Show daemon job events", "  doctor ",
                           "Collect daemon diagnostics", "  vscode ", "VS Code Remote SSH integration commands", "  help ",
                           "--log <LOG>", "Log filter, e.g. trace,debug,kestovarn=trace [default: info]", "-V, --version"});
    expect_absent(text, {"  proxy", "  route", "  reverse", "  remote", "  node", "  install-remote", "  config",
                         "  control", "  host", "  service", "  daemon-install-worker"});
}

TEST(Help, ProxyListsItsOptionsWithTheirTexts) {
    auto text = help_of({"proxy"});
    expect_in_order(text, {"Internal compatibility proxy entrypoint", "<TARGET>",
                           "SSH target, e.g. host, user@host, or an alias from ~/.ssh/config", "-l, --listen <LISTEN>",
                           "[default: 127.0.0.1:1080]", "--tcp-target <HOST:PORT>",
                           "Expose a raw TCP tunnel to a fixed egress target instead of SOCKS/HTTP proxy mode",
                           "--ssh-arg <SSH_ARGS>", "Extra argument passed to ssh before TARGET. Repeat for -F, -i, -p, etc.",
                           "--ssh-command <SSH_COMMAND>", "--user <USER>", "Override SSH username", "-p, --port <PORT>",
                           "-i, --identity <IDENTITY>", "Identity file. Repeatable", "-F, --config <CONFIG>",
                           "--insecure-ignore-host-key", "Disable SSH host-key verification for this target.",
                           "-J, --jump <JUMP>", "--deploy <DEPLOY>", "[default: auto] [possible values: auto, always, never]",
                           "--remote-transport <REMOTE_TRANSPORT>",
                           "[possible values: auto, ssh-native, quic-native, quic, tls-tcp, plain-tcp, exec, tcp]",
                           "--remote-name <REMOTE_NAME>", "[default: localhost]", "--quic-receive-window",
                           "[default: 16777216]", "--no-reconnect", "--control-listen <CONTROL_LISTEN>",
                           "Local TCP control API, e.g. 127.0.0.1:1081"});
    expect_absent(text, {"--no-known-hosts", "--log-"});
}

TEST(Help, HiddenOptionsAndCommandsStayHidden) {
    expect_absent(help_of({"install-remote"}), {"--local-node-id", "--local-node-name", "--local-control-endpoint",
                                                "--local-transport", "--remote-node-id", "--remote-node-name"});
    expect_in_order(help_of({"install-remote"}),
                    {"<TARGET>", "--ssh-arg", "--ssh-command", "--user", "--remote-control", "--remote-tls-transport",
                     "Direct TLS framed transport listener installed on the remote node", "--remote-tls-client-ca",
                     "--persist <PERSIST>", "[default: none]"});
    expect_absent(help_of({"remote"}), {"admin"});
    expect_absent(help_of({"node", "control"}), {"send"});
    expect_in_order(help_of({"node", "control"}),
                    {"  status", "  descriptor", "  shutdown", "  nodes", "  jobs", "  node-ensure", "  forward", "  reverse",
                     "  route-plan", "  peer-bootstrap", "  peer-rotate-token", "  peer-forget", "  links", "  help",
                     "--endpoint <ENDPOINT>", "--token <TOKEN>",
                     "Token for TCP node control endpoints; defaults to [daemon].token", "--json"});
}

TEST(Help, ConfigListsItsThirteenWordsInOrder) {
    expect_in_order(help_of({"config"}), {"  path", "  sample", "  init", "  show", "  inspect", "  export-descriptor",
                                          "  import-descriptor", "  profiles", "  peers", "  profile-set", "  profile-remove",
                                          "  token", "  cert-import", "  help"});
    auto set = help_of({"config", "profile-set"});
    expect_in_order(set, {"<NAME>", "--target <TARGET>", "-p, --port <PORT>", "-F, --ssh-config <SSH_CONFIG>",
                          "--no-insecure-ignore-host-key", "--workload-hint <WORKLOAD_HINT>",
                          "Workload hint for automatic transport pool sizing: large, concurrent, or mixed",
                          "--quic-idle-timeout-secs"});
    // No option of profile-set has a default; only the global --log shows one.
    EXPECT_EQ(set.find("[default:"), set.find("[default: info]"));
    expect_absent(set, {"--no-known-hosts"});
    expect_in_order(help_of({"config", "import-descriptor"}),
                    {"<ALIAS>", "[PATH]", "Descriptor JSON path, or '-' for stdin [default: -]", "--trust <TRUST>",
                     "[default: descriptor-import]"});
}

TEST(Help, DaemonShowsGlobalScopeAndSubcommandAbouts) {
    expect_in_order(help_of({"daemon"}),
                    {"  install", "Install the privileged kestovarn daemon service", "  uninstall", "  start", "  stop",
                     "  status", "Show daemon health and selected control endpoint", "  update",
                     "Submit a daemon self-update job", "  serve", "Run the daemon control plane in the foreground",
                     "--scope <SCOPE>", "[default: system] [possible values: auto, user, system]", "--json"});
    // The daemon's globals are shown, and accepted, below it.
    expect_in_order(help_of({"daemon", "install"}), {"--log <LOG>", "--scope <SCOPE>", "--json", "--elevate", "--no-copy"});
}

TEST(Help, EndpointDefaultsShowTheComputedText) {
    auto text = help_of({"status"});
    expect_in_order(text, {"--target <TARGET>", "Filter status to one SSH target", "--endpoint <ENDPOINT>",
                           "[default: " + default_endpoint_text() + "]", "--token", "Token for TCP control endpoints"});
}

TEST(Help, PeerCommandsShowTheirThreeOwnOptionsFirst) {
    auto text = help_of({"node", "control", "peer-diff"});
    expect_in_order(text, {"<TARGET>", "SSH target, e.g. host, user@host, or alias", "--alias <ALIAS>",
                           "Record this peer under a different local alias", "--force",
                           "Refresh even when a usable peer record already exists", "--ssh-arg", "--remote-os",
                           "--remote-control <REMOTE_CONTROL>", "[default: 127.0.0.1:19081]"});
}

TEST(Help, HostListsItsEighteenWords) {
    expect_in_order(help_of({"host"}), {"  status", "  node-status", "  node-descriptor", "  node-links", "  node-forward",
                                        "  node-reverse", "  node-stop-route", "  node-restart-route", "  node-routes",
                                        "  node-connect", "  node-disconnect", "  exec", "  start", "  stop", "  restart",
                                        "  logs", "  clean", "  doctor", "  help", "<TARGET>", "--persist <PERSIST>",
                                        "[default: auto]"});
}

TEST(Help, VscodeUpHasOneHelpText) {
    auto text = help_of({"vscode", "up"});
    expect_in_order(text, {"Ensure a VS Code Remote SSH proxy session", "--target <TARGET>", "--workspace <WORKSPACE>",
                           "--local-proxy <LOCAL_PROXY>", "--workspace-path <WORKSPACE_PATHS>",
                           "Remote workspace path used for daemon-owned Git workspace settings", "--no-verify-remote-port",
                           "--endpoint <ENDPOINT>", "--token <TOKEN>", "--json"});
    expect_absent(text, {"SSH target alias or user@host", "Remote bind address"});
}

// Every command's help shows each visible option with its help text and hides the rest,
// and every default text passes its option's own value parser.
void check_tree(const CommandSpec& top, const CommandSpec& spec, std::vector<std::string> path) {
    path.push_back(spec.name);
    auto text = render_help(top, path);
    for (const auto& o : spec.options) {
        if (o.default_text) {
            EXPECT_NO_THROW(parse_value(o, *o.default_text)) << o.id;
        }
        if (o.hidden) {
            EXPECT_EQ(text.find("--" + o.long_name + " "), std::string::npos) << o.id;
            continue;
        }
        EXPECT_NE(text.find(o.display()), std::string::npos) << ::testing::PrintToString(path) << " " << o.id;
        if (!o.help.empty()) {
            EXPECT_NE(text.find(o.help), std::string::npos) << o.id;
        }
        for (const auto& alias : o.hidden_aliases) EXPECT_EQ(text.find("--" + alias), std::string::npos) << alias;
    }
    for (const auto& sub : spec.subcommands) {
        bool listed = text.find("\n  " + sub.name + " ") != std::string::npos ||
                      text.find("\n  " + sub.name + "\n") != std::string::npos;
        EXPECT_EQ(listed, !sub.hidden) << ::testing::PrintToString(path) << " " << sub.name;
        check_tree(top, sub, path);
    }
}

TEST(Help, EveryCommandRendersItsVisibleOptions) {
    auto top = build_cli_command();
    check_tree(top, top, {});
}

}  // namespace
}  // namespace kestovarn::cli::test
