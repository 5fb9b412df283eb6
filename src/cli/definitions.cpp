#include "cli/definitions.hpp"

#include <utility>
#include <vector>

#include "cli/enums.hpp"
#include "common/version.hpp"
#include "config/identity.hpp"

namespace kestovarn::cli {

namespace {

// One option row, written the way the tables read: O(id, kind).help(...).def(...).
class O {
public:
    O(std::string id, ValueKind kind) {
        s_.id = std::move(id);
        s_.kind = kind;
    }
    O&& help(std::string_view text) && {
        s_.help = text;
        return std::move(*this);
    }
    O&& def(std::string text) && {
        s_.default_text = std::move(text);
        return std::move(*this);
    }
    O&& sh(char c) && {
        s_.short_name = c;
        return std::move(*this);
    }
    O&& rep() && {
        s_.repeatable = true;
        return std::move(*this);
    }
    O&& req() && {
        s_.required = true;
        return std::move(*this);
    }
    O&& global() && {
        s_.global = true;
        return std::move(*this);
    }
    O&& hidden() && {
        s_.hidden = true;
        return std::move(*this);
    }
    O&& alias(std::string name) && {
        s_.hidden_aliases.push_back(std::move(name));
        return std::move(*this);
    }
    O&& lname(std::string name) && {
        s_.long_name = std::move(name);
        return std::move(*this);
    }
    O&& vname(std::string name) && {
        s_.value_name = std::move(name);
        return std::move(*this);
    }
    template <class E>
    O&& words() && {
        s_.enumeration = enum_spec<E>();
        return std::move(*this);
    }
    operator OptionSpec() && { return std::move(s_); }

private:
    OptionSpec s_;
};

constexpr auto F = ValueKind::flag;
constexpr auto T = ValueKind::text;
constexpr auto P = ValueKind::path;
constexpr auto PORT = ValueKind::port;
constexpr auto U16 = ValueKind::u16;
constexpr auto U32 = ValueKind::u32;
constexpr auto U64 = ValueKind::u64;
constexpr auto CNT = ValueKind::count;
constexpr auto SA = ValueKind::socket_addr;
constexpr auto IP = ValueKind::ip_addr;
constexpr auto E = ValueKind::enumeration;

using Options = std::vector<OptionSpec>;

// A positional argument; its value name is the id in upper case.
OptionSpec positional(std::string id, std::string_view help = {}, bool required = true) {
    OptionSpec s;
    s.id = std::move(id);
    s.kind = T;
    s.positional = true;
    s.required = required;
    s.help = help;
    return s;
}

OptionSpec tcp_target(std::string_view help) {
    return O("tcp_target", ValueKind::tcp_target).vname("HOST:PORT").help(help);
}

Options operator+(Options a, Options b) {
    for (auto& o : b) a.push_back(std::move(o));
    return a;
}

// Defaults that the tables share.
constexpr std::string_view listen_default = "127.0.0.1:1080";
constexpr std::string_view remote_tcp_default = "127.0.0.1:19080";
constexpr std::string_view remote_control_default = "127.0.0.1:19081";

constexpr std::string_view json_help = "Emit machine-readable JSON output";
constexpr std::string_view volatile_route_help = "Do not save this route for daemon restart recovery";
constexpr std::string_view ssh_command_help =
    "Rejected: the built-in SSH client cannot run an external SSH command; kept only to give a clear migration error";
constexpr std::string_view egress_proxy_help =
    "Optional upstream proxy used by the egress side, e.g. http://127.0.0.1:<proxy-port> or "
    "socks5h://127.0.0.1:<proxy-port>";
constexpr std::string_view pool_size_help = "Number of peer transport connections kept for this route";
constexpr std::string_view ssh_pool_help = "Number of SSH sessions kept for ssh-native direct-tcpip routes";
constexpr std::string_view workload_hint_help = "Workload hint for automatic transport pool sizing: large, concurrent, or mixed";
constexpr std::string_view tcp_token_help = "Token for TCP control endpoints";
constexpr std::string_view node_token_help = "Token for TCP node control endpoints; defaults to [daemon].token";
constexpr std::string_view report_help = "Include a redacted support report";
constexpr std::string_view target_alias_help = "SSH target, e.g. host, user@host, or alias";
constexpr std::string_view target_config_help = "SSH target, e.g. host, user@host, or an alias from ~/.ssh/config";

// The SSH access rows of the route option sets, `--ssh-arg` to `--jump`, with the help
// texts of `proxy` or with none.
Options ssh_access(bool with_help, std::string port_id = "port") {
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("ssh_args", T).lname("ssh-arg").rep().help(h("Extra argument passed to ssh before TARGET. Repeat for -F, -i, -p, etc.")),
        O("user", T).help(h("Override SSH username")),
        O(std::move(port_id), PORT).sh('p').help(h("Override SSH port")),
        O("identity", P).sh('i').rep().help(h("Identity file. Repeatable")),
        O("config", P).sh('F').help(h("OpenSSH config path")),
        O("known_hosts", P).help(h("known_hosts path")),
        O("accept_new", F).help(h("Learn unknown host keys into known_hosts")),
        O("insecure_ignore_host_key", F)
            .alias("no-known-hosts")
            .help(h("Disable SSH host-key verification for this target. Insecure; use only for disposable bootstrap.")),
        O("jump", T).sh('J').rep().help(h("ProxyJump hop. Supports comma-separated chains and user@host:port")),
    };
}

Options remote_program(bool with_help) {
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("remote_path", T).help(h("Already installed remote executable path. If absent, self upload is used unless --deploy never")),
        O("remote_bin", P).help(h("Local executable to upload instead of the currently running executable")),
        O("deploy", E).words<DeployPolicy>().def("auto"),
        O("remote_os", E).words<RemotePlatform>().def("auto"),
    };
}

// `--remote-transport` to `--remote-token`, with the defaults of `proxy` and forward routes.
Options peer_transport() {
    return {
        O("remote_transport", E).words<TransportMode>().def("auto"),
        O("remote_tcp", SA).def(std::string(remote_tcp_default)),
        O("remote_control", SA).def(std::string(remote_control_default)),
        O("remote_quic", SA).help("Direct QUIC peer transport address"),
        O("allow_plain_tcp", F).help("Allow insecure direct TCP peer transport in auto mode"),
        O("remote_tls", SA).help("Direct TLS peer transport address"),
        O("remote_ca", P).help("CA/root certificate PEM for direct TLS peer transport"),
        O("remote_name", T).def("localhost"),
        O("remote_client_cert", P).help("PEM client certificate chain for mTLS peer transport"),
        O("remote_client_key", P).help("PEM client private key for mTLS peer transport"),
        O("remote_token", T),
        O("egress_proxy", T).help(egress_proxy_help),
    };
}

// The reconnect timing of every route command, defaulted.
Options route_timing() {
    return {
        O("reconnect_delay_secs", U64).def("5"),
        O("reconnect_max_delay_secs", U64).def("60"),
        O("connect_timeout_secs", U64).def("30"),
    };
}

// The QUIC tuning as given: `route`, `config profile-set` and `node daemon` leave it unset.
Options quic_choice() {
    return {
        O("quic_max_bidi_streams", U32),
        O("quic_stream_receive_window", U32),
        O("quic_receive_window", U32),
        O("quic_keep_alive_interval_secs", U64),
        O("quic_idle_timeout_secs", U64),
    };
}

// Reconnect timing, pools and QUIC tuning of `proxy` and forward routes, all defaulted.
Options route_tuning() {
    return route_timing() + Options{
                                O("transport_pool_size", CNT).def("1").help(pool_size_help),
                                O("quic_max_bidi_streams", U32).def("256"),
                                O("quic_stream_receive_window", U32).def("2097152"),
                                O("quic_receive_window", U32).def("16777216"),
                                O("quic_keep_alive_interval_secs", U64).def("10"),
                                O("quic_idle_timeout_secs", U64).def("60"),
                                O("ssh_session_pool_size", CNT).help(ssh_pool_help),
                                O("no_reconnect", F),
                            };
}

// The remote target option group shared by the peer commands, install-remote and host.
Options remote_target_group(bool with_ssh_command) {
    Options out = ssh_access(false);
    if (with_ssh_command) out.insert(out.begin() + 1, O("ssh_command", T).help(ssh_command_help));
    return out + Options{
                     O("remote_path", T),
                     O("remote_bin", P),
                     O("remote_os", E).words<RemotePlatform>().def("auto"),
                     O("remote_token", T),
                     O("remote_tcp", SA).def(std::string(remote_tcp_default)),
                     O("remote_control", SA).def(std::string(remote_control_default)),
                 };
}

Options remote_node_listeners() {
    return {
        O("remote_tls_transport", SA).help("Direct TLS framed transport listener installed on the remote node"),
        O("remote_quic_transport", SA).help("Direct QUIC framed transport listener installed on the remote node"),
        O("remote_tls_cert", T).help("Remote PEM certificate chain path for TLS/QUIC listener"),
        O("remote_tls_key", T).help("Remote PEM private key path for TLS/QUIC listener"),
        O("remote_tls_client_ca", T).help("Remote PEM CA/root used to verify TLS peer client certificates"),
    };
}

CommandSpec command(std::string name, Options options = {}, std::string about = {}) {
    CommandSpec c;
    c.name = std::move(name);
    c.options = std::move(options);
    c.about = std::move(about);
    return c;
}

CommandSpec with_subcommands(CommandSpec c, std::vector<CommandSpec> subs, bool required = true) {
    c.subcommands = std::move(subs);
    c.subcommand_required = required;
    c.help_when_empty = required;
    return c;
}

CommandSpec hidden(CommandSpec c) {
    c.hidden = true;
    return c;
}

std::string endpoint_default() { return default_endpoint_text(); }

// ---- option sets -------------------------------------------------------------------

Options proxy_options() {
    return Options{
               positional("target", target_config_help),
               O("listen", SA).sh('l').def(std::string(listen_default)),
               tcp_target("Expose a raw TCP tunnel to a fixed egress target instead of SOCKS/HTTP proxy mode"),
           } +
           [] {
               auto ssh = ssh_access(true);
               ssh.insert(ssh.begin() + 1, O("ssh_command", T).help(ssh_command_help));
               return ssh;
           }() +
           remote_program(true) + peer_transport() + route_tuning() +
           Options{O("control_listen", SA).help("Local TCP control API, e.g. 127.0.0.1:1081")};
}

Options node_forward_options() {
    return Options{
               positional("target", target_alias_help),
               O("listen", SA).sh('l').def(std::string(listen_default)),
               tcp_target("Expose a raw TCP tunnel to this fixed egress target instead of SOCKS/HTTP proxy mode"),
           } +
           ssh_access(false) + remote_program(false) + peer_transport() + route_tuning() +
           Options{O("id", T), O("volatile", F).help(volatile_route_help)};
}

Options node_reverse_options() {
    return Options{
               positional("target", target_alias_help),
               O("remote_listen", SA).def(std::string(listen_default)),
               tcp_target("Expose a raw TCP tunnel to this fixed local egress target instead of SOCKS/HTTP proxy mode"),
           } +
           ssh_access(false) + remote_program(false) +
           Options{
               O("egress_proxy", T).help("Optional upstream proxy used by this local egress side in reverse-link routes"),
           } +
           route_timing() +
           Options{
               O("no_reconnect", F),
               O("id", T),
               O("volatile", F).help(volatile_route_help),
           };
}

Options reverse_options() {
    return Options{
               positional("target", target_config_help),
               O("remote_listen", SA).def(std::string(listen_default)),
               tcp_target("Expose a raw TCP tunnel to this fixed local egress target instead of SOCKS/HTTP proxy mode"),
           } +
           ssh_access(false) + remote_program(false) +
           Options{
               O("egress_proxy", T).help("Optional upstream proxy used by this local egress side, e.g. http://127.0.0.1:<proxy-port>"),
           } +
           route_timing() +
           Options{
               O("transport_pool_size", CNT).def("1").help(pool_size_help),
               O("no_reconnect", F),
           };
}

Options route_options() {
    return Options{
               positional("target", target_config_help),
               O("direction", E).words<RouteDirection>().def("local-uses-remote"),
               O("connect_mode", E).words<ConnectMode>().def("auto").help(
                   "Connection plan for remote-uses-local: direct peer transport or local-initiated reverse link"),
               O("port", PORT).def("18080").help("Proxy listener port on the side selected by --direction"),
               O("bind", IP).def("127.0.0.1").help("Proxy listener bind IP"),
               tcp_target("Expose a raw TCP tunnel to this fixed egress target instead of SOCKS/HTTP proxy mode"),
               O("endpoint", T).def(endpoint_default()),
               O("token", T).help(node_token_help),
           } +
           ssh_access(false, "ssh_port") + remote_program(false) +
           Options{
               O("remote_transport", E).words<TransportMode>().def("auto"),
               O("remote_tcp", SA),
               O("remote_control", SA),
               O("remote_quic", SA),
               O("remote_tls", SA),
               O("remote_ca", P),
               O("remote_name", T).def("localhost"),
               O("remote_token", T),
               O("egress_proxy", T).help(egress_proxy_help),
               O("reconnect_delay_secs", U64).help("Initial reconnect delay for daemon-owned route tasks"),
               O("reconnect_max_delay_secs", U64).help("Maximum reconnect delay for daemon-owned route tasks"),
               O("connect_timeout_secs", U64).help("Connection timeout for bootstrap and peer transports"),
           } +
           quic_choice() +
           Options{
               O("transport_pool_size", CNT).help(pool_size_help),
               O("workload_hint", E).words<WorkloadHint>().help(workload_hint_help),
               O("ssh_session_pool_size", CNT).help(ssh_pool_help),
               O("no_reconnect", F).help("Do not reconnect this route after the first bridge exits"),
               O("local_peer", SA).help("Address the remote node can use to reach this node's transport"),
               O("allow_plain_tcp", F).help("Allow plain TCP when the peer address is private/local"),
               O("id", T),
               O("volatile", F).help(volatile_route_help),
               O("dry_run", F).help("Print the daemon commands that would be sent, without changing routes"),
               O("explain", F).help(
                   "Print the expanded route plan locally, including topology and preflight hints, without changing routes"),
               O("json", F).help(json_help),
           };
}

Options peer_bootstrap_options() {
    return Options{
               positional("target", target_alias_help),
               O("alias", T).help("Record this peer under a different local alias"),
               O("force", F).help("Refresh even when a usable peer record already exists"),
           } +
           remote_target_group(false);
}

Options install_remote_options() {
    return Options{positional("target")} + remote_target_group(true) +
           Options{
               O("local_node_id", T).hidden(),
               O("local_node_name", T).hidden(),
               O("local_control_endpoint", T).hidden(),
               O("local_transport", SA).hidden(),
               O("remote_node_id", T).hidden(),
               O("remote_node_name", T).hidden(),
           } +
           remote_node_listeners() + Options{O("persist", E).words<PersistMode>().def("none")};
}

Options profile_set_options() {
    return Options{
        positional("name"),
        O("target", T),
        O("user", T),
        O("port", PORT).sh('p'),
        O("identity", P).sh('i').rep(),
        O("ssh_config", P).sh('F'),
        O("known_hosts", P),
        O("accept_new", F),
        O("no_accept_new", F),
        O("insecure_ignore_host_key", F).alias("no-known-hosts"),
        O("no_insecure_ignore_host_key", F),
        O("jump", T).sh('J').rep(),
        O("listen", SA),
        tcp_target({}),
        O("remote_transport", T),
        O("remote_tcp", SA),
        O("remote_control", SA),
        O("remote_quic", SA),
        O("remote_tls", SA),
        O("remote_ca", P),
        O("remote_name", T),
        O("remote_client_cert", P),
        O("remote_client_key", P),
        O("remote_token", T),
        O("egress_proxy", T),
        O("allow_plain_tcp", F),
        O("no_allow_plain_tcp", F),
        O("transport_pool_size", CNT),
        O("workload_hint", E).words<WorkloadHint>().help(workload_hint_help),
        O("ssh_session_pool_size", CNT),
    } + quic_choice();
}

Options node_daemon_options() {
    return Options{
        O("control", T).def(endpoint_default()),
        O("transport", SA).help("Framed transport listener for proxy peers"),
        O("token", T).help("Shared token required by framed transport clients"),
        O("tls_transport", SA).help("Direct TLS framed transport listener for proxy peers"),
        O("quic_transport", SA).help("Direct QUIC framed transport listener for proxy peers"),
    } + quic_choice() + Options{
        O("tls_cert", P).help("PEM certificate chain for --tls-transport"),
        O("tls_key", P).help("PEM private key for --tls-transport"),
        O("tls_client_ca", P).help("PEM CA/root used to verify TLS peer client certificates"),
        O("name", T).help("Stable node name shown in status and reports"),
        O("report_to", T).rep().help("Peer node control endpoint to receive status reports"),
        O("report_interval_secs", U64).def("30"),
        O("routes_path", P).help("Path to daemon-owned persistent route state"),
        O("no_route_autostart", F).help("Do not restore persistent routes on daemon startup"),
    };
}

// The switches of the remote settings that `up` and `vscode up` may skip.
Options settings_switches(bool with_help) {
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("no_remote_machine_settings", F).help(h("Skip remote VS Code machine settings application")),
        O("no_terminal_env", F).help(h("Skip remote terminal environment setup")),
        O("no_server_env", F).help(h("Skip remote server-env-setup management")),
        O("no_git", F).help(h("Skip remote Git proxy config management")),
        O("no_git_global", F).help(h("Skip global Git proxy config management")),
        O("no_git_workspace", F).help(h("Skip workspace Git proxy config management")),
        O("no_git_force_override", F).help(h("Skip force-replacing existing Git proxy config")),
        O("no_remote_status_file", F).help(h("Skip brackwell status file management")),
        O("no_verify_remote_port", F).help(h("Skip remote port readiness verification")),
    };
}

constexpr std::string_view workspace_path_help = "Remote workspace path used for daemon-owned Git workspace settings";

Options up_options() {
    return Options{
               O("target", T).req().help("SSH target alias or user@host"),
               O("local_proxy", T).req().help("Local proxy URL used as the egress side"),
               O("workspace", T).help("Workspace/session id used to deduplicate routes"),
               O("remote_bind", IP).def("127.0.0.1").help("Remote bind address"),
               O("remote_port", PORT).def("17890").help("Preferred remote proxy port"),
               O("no_remote_auto_pick", F).help("Fail instead of trying nearby remote ports when the preferred port is unavailable"),
               O("remote_port_range_size", U16).def("20").help("Number of remote ports to try when remote auto-pick is enabled"),
               O("connect_mode", E).words<ConnectMode>().def("auto"),
               O("endpoint", T).def(endpoint_default()),
               O("token", T).help(tcp_token_help),
               O("id", T).help("Stable route id; defaults to the workspace or target"),
               O("ssh_host_name", T).help("Resolved SSH HostName supplied by a thin client"),
               O("ssh_user", T).help("Resolved SSH user supplied by a thin client"),
               O("ssh_port", PORT).help("Resolved SSH port supplied by a thin client"),
               O("ssh_identity", P).rep().help("Resolved SSH identity file"),
               O("ssh_config", P).help("SSH config path used to resolve jump hosts"),
               O("ssh_known_hosts", P).help("SSH known_hosts path used by the daemon's built-in SSH client"),
               O("ssh_jump", T).rep().help("Resolved SSH ProxyJump hop"),
               O("ssh_accept_new", F).help("Let the daemon's built-in SSH client learn unknown SSH host keys"),
               O("workspace_paths", T).lname("workspace-path").rep().help(workspace_path_help),
               O("server_dir", T).def(".vscode-server").help("Remote VS Code server directory"),
               O("no_proxy", T).def("localhost,127.0.0.1,::1").help("no_proxy value applied to daemon-owned remote setup"),
               O("proxy_support", T).def("override").help("proxy support mode written by daemon-owned remote setup"),
           } +
           settings_switches(true) +
           Options{
               O("volatile", F).help("Do not restore this proxy session after daemon restart"),
               O("json", F).help(json_help),
           };
}

Options vscode_up_options() {
    return Options{
               O("target", T).req(),
               O("workspace", T).req(),
               O("local_proxy", T).req(),
               O("remote_bind", IP).def("127.0.0.1"),
               O("remote_port", PORT).def("17890"),
               O("no_remote_auto_pick", F),
               O("remote_port_range_size", U16).def("20"),
               O("connect_mode", E).words<ConnectMode>().def("auto"),
               O("ssh_host_name", T),
               O("ssh_user", T),
               O("ssh_port", PORT),
               O("ssh_identity", P).rep(),
               O("ssh_config", P),
               O("ssh_known_hosts", P),
               O("ssh_jump", T).rep(),
               O("ssh_accept_new", F),
               O("workspace_paths", T).lname("workspace-path").rep().help(workspace_path_help),
               O("server_dir", T).def(".vscode-server"),
               O("no_proxy", T).def("localhost,127.0.0.1,::1"),
               O("proxy_support", T).def("override"),
           } +
           settings_switches(false) +
           Options{
               O("endpoint", T).def(endpoint_default()),
               O("token", T),
               O("json", F),
           };
}

// ---- commands ----------------------------------------------------------------------

CommandSpec remote_command() {
    auto admin = command("admin", {positional("json", "RemoteAdminIntent JSON; reads stdin when omitted", false)},
                         "Run a structured remote admin intent");
    admin.hidden = true;
    auto remote = command("remote",
                          {
                              O("stdio", F).help("Use stdio framed transport"),
                              O("reverse_socks", SA).help("Run a SOCKS5H listener on the remote side using stdio bridge"),
                              O("tcp_listen", SA).help("Experimental TCP framed transport listen address"),
                              O("token", T).help("Shared token required by TCP framed transport"),
                          },
                          "Internal remote helper entrypoint");
    return with_subcommands(std::move(remote), {std::move(admin)}, false);
}

CommandSpec node_command() {
    std::vector<CommandSpec> control_subs;
    auto unit = [&](const char* name) { control_subs.push_back(command(name)); };
    auto one = [&](const char* name, const char* id) { control_subs.push_back(command(name, {positional(id)})); };
    unit("status");
    unit("descriptor");
    unit("shutdown");
    unit("nodes");
    unit("jobs");
    control_subs.push_back(command("node-ensure", {O("scope", E).words<DaemonScope>().def("user")}));
    one("node-start", "id");
    one("node-stop", "id");
    one("node-restart", "id");
    one("connect", "profile");
    one("disconnect", "profile");
    control_subs.push_back(command("forward", node_forward_options()));
    control_subs.push_back(command("reverse", node_reverse_options()));
    control_subs.push_back(command("route-plan", route_options()));
    one("stop-route", "id");
    one("restart-route", "id");
    unit("routes");
    unit("peers");
    unit("token-rotate");
    for (const char* peer : {"peer-bootstrap", "peer-ensure", "peer-update", "peer-refresh", "peer-diff", "peer-reconcile",
                             "peer-check-version", "peer-rotate-token"})
        control_subs.push_back(command(peer, peer_bootstrap_options()));
    one("peer-forget", "alias");
    unit("links");
    control_subs.push_back(hidden(command("send", {positional("json")})));

    auto control = with_subcommands(command("control",
                                            {
                                                O("endpoint", T).def(endpoint_default()),
                                                O("token", T).help(node_token_help),
                                                O("json", F).help(json_help),
                                            }),
                                    std::move(control_subs));
    return hidden(with_subcommands(command("node", {}, "Internal node daemon compatibility entrypoint"),
                                   {command("daemon", node_daemon_options()), std::move(control)}));
}

CommandSpec config_command() {
    return hidden(with_subcommands(
        command("config", {}, "Internal configuration compatibility entrypoint"),
        {
            command("path"),
            command("sample"),
            command("init", {O("force", F).help("Overwrite an existing config file")}),
            command("show"),
            command("inspect"),
            command("export-descriptor"),
            command("import-descriptor",
                    {
                        positional("alias"),
                        [] {
                            auto p = positional("path", "Descriptor JSON path, or '-' for stdin", false);
                            p.default_text = "-";
                            return p;
                        }(),
                        O("target", T).help("SSH/profile target to record; defaults to descriptor target or alias"),
                        O("token", T).help("Optional peer control/transport token supplied out of band"),
                        O("trust", T).def("descriptor-import"),
                    }),
            command("profiles"),
            command("peers"),
            command("profile-set", profile_set_options()),
            command("profile-remove", {positional("name")}),
            command("token", {O("rotate", F).help("Replace the existing daemon token")}),
            command("cert-import",
                    {
                        positional("name"),
                        O("profile", T).help("Attach imported remote/client cert paths to this profile"),
                        O("daemon", F).help("Attach imported server cert paths to daemon config"),
                        O("remote_ca", P).help("CA/root certificate used to verify a remote peer"),
                        O("client_cert", P).help("Client certificate presented for mTLS"),
                        O("client_key", P).help("Client private key presented for mTLS"),
                        O("tls_cert", P).help("Server certificate used by local TLS/QUIC listeners"),
                        O("tls_key", P).help("Server private key used by local TLS/QUIC listeners"),
                        O("tls_client_ca", P).help("CA/root used to verify connecting TLS clients"),
                        O("overwrite", F).help("Overwrite files already present in the certificate store"),
                    }),
        }));
}

CommandSpec control_command() {
    return hidden(with_subcommands(
        command("control",
                {
                    O("addr", SA).sh('a').def("127.0.0.1:1081"),
                    O("endpoint", T).help("Control endpoint: tcp://host:port, unix:///path.sock, or npipe://name"),
                },
                "Internal controller compatibility entrypoint"),
        {
            command("status"),
            command("shutdown"),
            command("connect", {positional("profile")}),
            command("disconnect", {positional("profile")}),
        }));
}

CommandSpec daemon_command() {
    return with_subcommands(
        command("daemon",
                {
                    O("scope", E).words<DaemonCommandScope>().def("system").global(),
                    O("json", F).global().help(json_help),
                },
                "Manage or run the local kestovarn daemon"),
        {
            command("install",
                    {
                        O("elevate", F).help("Allow an interactive elevation prompt"),
                        O("no_copy", F).help("Do not copy the binary into the service install dir"),
                    },
                    "Install the privileged kestovarn daemon service"),
            command("uninstall", {}, "Uninstall the daemon service"),
            command("start", {}, "Start the daemon service"),
            command("stop", {}, "Stop the daemon service"),
            command("status", {}, "Show daemon health and selected control endpoint"),
            command("update", {O("source", P).help("Replacement kestovarn binary staged by the caller")},
                    "Submit a daemon self-update job"),
            command("serve", node_daemon_options(), "Run the daemon control plane in the foreground"),
        });
}

CommandSpec vscode_command() {
    return with_subcommands(
        command("vscode", {}, "VS Code Remote SSH integration commands"),
        {
            command("up", vscode_up_options(), "Ensure a VS Code Remote SSH proxy session"),
            command("status",
                    {O("workspace", T), O("target", T), O("endpoint", T).def(endpoint_default()), O("token", T),
                     O("json", F)},
                    "Show status for a VS Code workspace session"),
            command("apply-settings",
                    {O("target", T).req(), O("workspace", T).req(), O("proxy_url", T).req(),
                     O("endpoint", T).def(endpoint_default()), O("token", T), O("json", F)},
                    "Apply remote VS Code/Git/env proxy settings"),
            command("diagnose",
                    {O("workspace", T), O("endpoint", T).def(endpoint_default()), O("token", T), O("json", F),
                     O("report", F).help(report_help)},
                    "Collect VS Code-focused daemon diagnostics"),
        });
}

CommandSpec host_command() {
    std::vector<CommandSpec> subs;
    auto unit = [&](const char* name) { subs.push_back(command(name)); };
    auto one = [&](const char* name, const char* id) { subs.push_back(command(name, {positional(id)})); };
    unit("status");
    unit("node-status");
    unit("node-descriptor");
    unit("node-links");
    subs.push_back(command("node-forward", node_forward_options()));
    subs.push_back(command("node-reverse", node_reverse_options()));
    one("node-stop-route", "id");
    one("node-restart-route", "id");
    unit("node-routes");
    one("node-connect", "profile");
    one("node-disconnect", "profile");
    subs.push_back(command("exec", {
                                       O("stdin", F).help("Read a Unix shell script from stdin and execute it with sh -s"),
                                       O("label", T).def("host exec").help("Human-readable label for diagnostics"),
                                       O("timeout_secs", U64).def("30").help("Remote execution timeout in seconds"),
                                       O("json", F).help(json_help),
                                   }));
    unit("start");
    unit("stop");
    unit("restart");
    subs.push_back(command("logs", {O("lines", CNT).sh('l').def("80")}));
    unit("clean");
    unit("doctor");

    auto host = with_subcommands(command("host", {positional("target")}, "Internal remote host helper compatibility entrypoint"),
                                 std::move(subs));
    for (auto& o : remote_target_group(false) + remote_node_listeners() +
                       Options{O("persist", E).words<PersistMode>().def("auto")})
        host.options.push_back(std::move(o));
    return hidden(std::move(host));
}

CommandSpec service_command() {
    std::vector<CommandSpec> subs;
    for (const char* name : {"print", "ensure", "install", "uninstall", "start", "stop", "status"}) subs.push_back(command(name));
    return hidden(with_subcommands(
        command("service",
                {
                    O("scope", E).words<ServiceScope>().def("auto"),
                    O("control", T).help("Daemon control endpoint used in installed service command"),
                    O("transport", SA).help("Framed transport listener used by peer node daemons. Defaults to a user-scoped localhost port"),
                    O("no_transport", F).help("Disable the default local framed transport listener"),
                    O("token", T).help("Shared token required by framed transport clients"),
                    O("tls_transport", SA).help("Direct TLS framed transport listener for proxy peers"),
                    O("quic_transport", SA).help("Direct QUIC framed transport listener for proxy peers"),
                    O("tls_cert", P).help("PEM certificate chain for TLS/QUIC listeners"),
                    O("tls_key", P).help("PEM private key for TLS/QUIC listeners"),
                    O("tls_client_ca", P).help("PEM CA/root used to verify TLS peer client certificates"),
                    O("report_to", T).rep().help("Peer node control endpoint to receive daemon status reports"),
                    O("install_dir", P).help("Directory to copy the local service binary into"),
                    O("no_copy", F).help("Do not copy the binary; service uses the current executable"),
                    O("json", F).help(json_help),
                    O("elevate", F).help(
                        "Allow an interactive elevation prompt when a system service action needs administrator/root privileges"),
                },
                "Internal service compatibility entrypoint"),
        std::move(subs)));
}

}  // namespace

const std::string& default_endpoint_text() {
    // Computed once: later changes to the environment of this process do not move it.
    static const std::string text = config::default_control_endpoint();
    return text;
}

CommandSpec build_cli_command() {
    std::vector<CommandSpec> commands;
    commands.push_back(hidden(command("proxy", proxy_options(), "Internal compatibility proxy entrypoint")));
    commands.push_back(hidden(command("route", route_options(), "Internal route compatibility entrypoint")));
    commands.push_back(hidden(command("reverse", reverse_options(), "Internal reverse compatibility entrypoint")));
    commands.push_back(hidden(remote_command()));
    commands.push_back(node_command());
    commands.push_back(hidden(command("install-remote", install_remote_options(),
                                      "Copy this executable to the target host and optionally install a daemon command")));
    commands.push_back(config_command());
    commands.push_back(control_command());
    commands.push_back(daemon_command());
    commands.push_back(command("up", up_options(), "Ensure a daemon-owned proxy session"));
    commands.push_back(command("down",
                               {
                                   O("target", T).help("SSH target alias or user@host"),
                                   O("workspace", T).help("Workspace/session id used to derive the route id"),
                                   O("route_id", T).help("Route id to stop"),
                                   O("endpoint", T).def(endpoint_default()),
                                   O("token", T).help(tcp_token_help),
                                   O("json", F).help(json_help),
                               },
                               "Stop a daemon-owned proxy session"));
    commands.push_back(command("status",
                               {
                                   O("target", T).help("Filter status to one SSH target"),
                                   O("workspace", T).help("Workspace/session id to inspect"),
                                   O("endpoint", T).def(endpoint_default()),
                                   O("token", T).help(tcp_token_help),
                                   O("json", F).help(json_help),
                               },
                               "Show daemon-owned proxy state"));
    commands.push_back(command("events",
                               {
                                   O("job", T).help("Job id to inspect"),
                                   O("endpoint", T).def(endpoint_default()),
                                   O("token", T).help(tcp_token_help),
                                   O("json", F).help(json_help),
                               },
                               "Show daemon job events"));
    commands.push_back(command("doctor",
                               {
                                   O("target", T).help("Include remote peer diagnostics for one SSH target"),
                                   O("endpoint", T).def(endpoint_default()),
                                   O("token", T).help(tcp_token_help),
                                   O("json", F).help(json_help),
                                   O("report", F).help(report_help),
                               },
                               "Collect daemon diagnostics"));
    commands.push_back(vscode_command());
    commands.push_back(host_command());
    commands.push_back(service_command());
    commands.push_back(hidden(command("daemon-install-worker",
                                      {
                                          O("scope", E).words<DaemonCommandScope>().def("system"),
                                          O("json", F).help(json_help),
                                          O("install_log", P).req().help("Structured JSONL install log path"),
                                          O("no_copy", F).help("Do not copy the binary into the service install dir"),
                                      },
                                      "Internal elevated daemon install worker")));

    auto top = with_subcommands(command(std::string(common::program_name),
                                        {O("log", T).def("info").global().help("Log filter, e.g. trace,debug,kestovarn=trace")},
                                        std::string(program_about)),
                                std::move(commands));
    top.version = std::string(common::version);
    complete_spec(top);
    return top;
}

}  // namespace kestovarn::cli
