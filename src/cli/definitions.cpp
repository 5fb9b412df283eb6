#include "cli/definitions.hpp"

#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/enums.hpp"
#include "cli/table.hpp"
#include "common/version.hpp"
#include "config/identity.hpp"

namespace kestovarn::cli {

namespace {

// One option row, written the way the tables read: O(id, kind).help(...).def(...), ended by
// `.to(&Record::field)`, the field the value goes to.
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
    O&& pos(bool required) && {
        s_.positional = true;
        s_.required = required;
        return std::move(*this);
    }
    template <class E>
    O&& words() && {
        s_.enumeration = enum_spec<E>();
        return std::move(*this);
    }
    // A switch that sets its field only when given: absent, the field stays empty.
    template <class C>
    Row<C> to_given(std::optional<bool> C::*field) && {
        auto read = [id = s_.id, field](Fields& f, C& r) {
            if (f.get<bool>(id)) r.*field = true;
        };
        return Row<C>(std::move(s_), std::move(read));
    }
    template <class C, class M>
    Row<C> to(M C::*field) && {
        auto read = field_reader(s_.id, field);
        return Row<C>(std::move(s_), std::move(read));
    }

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

// A positional argument; its value name is the id in upper case.
O positional(std::string id, std::string_view help = {}, bool required = true) {
    return O(std::move(id), T).pos(required).help(help);
}

O tcp_target(std::string_view help) { return O("tcp_target", ValueKind::tcp_target).vname("HOST:PORT").help(help); }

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

std::string endpoint_default() { return default_endpoint_text(); }

// ---- option groups -----------------------------------------------------------------

// The SSH access rows of the route option sets, `--ssh-arg` to `--jump`, with the help
// texts of `proxy` or with none.
Table<config::SshAccess> ssh_access(bool with_help, std::string port_id = "port") {
    using S = config::SshAccess;
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("ssh_args", T).lname("ssh-arg").rep().help(h("Extra argument passed to ssh before TARGET. Repeat for -F, -i, -p, etc.")).to(&S::ssh_args),
        O("user", T).help(h("Override SSH username")).to(&S::user),
        O(std::move(port_id), PORT).sh('p').help(h("Override SSH port")).to(&S::port),
        O("identity", P).sh('i').rep().help(h("Identity file. Repeatable")).to(&S::identity),
        O("config", P).sh('F').help(h("OpenSSH config path")).to(&S::config),
        O("known_hosts", P).help(h("known_hosts path")).to(&S::known_hosts),
        O("accept_new", F).help(h("Learn unknown host keys into known_hosts")).to(&S::accept_new),
        O("insecure_ignore_host_key", F)
            .alias("no-known-hosts")
            .help(h("Disable SSH host-key verification for this target. Insecure; use only for disposable bootstrap."))
            .to(&S::insecure_ignore_host_key),
        O("jump", T).sh('J').rep().help(h("ProxyJump hop. Supports comma-separated chains and user@host:port")).to(&S::jump),
    };
}

Table<config::RemoteProgram> remote_program(bool with_help) {
    using R = config::RemoteProgram;
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("remote_path", T).help(h("Already installed remote executable path. If absent, self upload is used unless --deploy never")).to(&R::remote_path),
        O("remote_bin", P).help(h("Local executable to upload instead of the currently running executable")).to(&R::remote_bin),
        O("deploy", E).words<DeployPolicy>().def("auto").to(&R::deploy),
        O("remote_os", E).words<RemotePlatform>().def("auto").to(&R::remote_os),
    };
}

// `--remote-transport` to `--egress-proxy`, with the defaults of `proxy` and forward routes.
Table<config::PeerTransport> peer_transport() {
    using S = config::PeerTransport;
    return {
        O("remote_transport", E).words<TransportMode>().def("auto").to(&S::remote_transport),
        O("remote_tcp", SA).def(std::string(remote_tcp_default)).to(&S::remote_tcp),
        O("remote_control", SA).def(std::string(remote_control_default)).to(&S::remote_control),
        O("remote_quic", SA).help("Direct QUIC peer transport address").to(&S::remote_quic),
        O("allow_plain_tcp", F).help("Allow insecure direct TCP peer transport in auto mode").to(&S::allow_plain_tcp),
        O("remote_tls", SA).help("Direct TLS peer transport address").to(&S::remote_tls),
        O("remote_ca", P).help("CA/root certificate PEM for direct TLS peer transport").to(&S::remote_ca),
        O("remote_name", T).def("localhost").to(&S::remote_name),
        O("remote_client_cert", P).help("PEM client certificate chain for mTLS peer transport").to(&S::remote_client_cert),
        O("remote_client_key", P).help("PEM client private key for mTLS peer transport").to(&S::remote_client_key),
        O("remote_token", T).to(&S::remote_token),
        O("egress_proxy", T).help(egress_proxy_help).to(&S::egress_proxy),
    };
}

// The reconnect timing of every route command, defaulted.
Table<config::RouteTuning> route_timing() {
    using R = config::RouteTuning;
    return {
        O("reconnect_delay_secs", U64).def("5").to(&R::reconnect_delay_secs),
        O("reconnect_max_delay_secs", U64).def("60").to(&R::reconnect_max_delay_secs),
        O("connect_timeout_secs", U64).def("30").to(&R::connect_timeout_secs),
    };
}

// The QUIC tuning as given: `route`, `config profile-set` and `node daemon` leave it unset.
Table<config::QuicTuningChoice> quic_choice() {
    using Q = config::QuicTuningChoice;
    return {
        O("quic_max_bidi_streams", U32).to(&Q::quic_max_bidi_streams),
        O("quic_stream_receive_window", U32).to(&Q::quic_stream_receive_window),
        O("quic_receive_window", U32).to(&Q::quic_receive_window),
        O("quic_keep_alive_interval_secs", U64).to(&Q::quic_keep_alive_interval_secs),
        O("quic_idle_timeout_secs", U64).to(&Q::quic_idle_timeout_secs),
    };
}

// Reconnect timing, pools and QUIC tuning of `proxy` and forward routes, all defaulted.
Table<config::TargetSettings> route_tuning() {
    using S = config::TargetSettings;
    using Q = config::QuicTuning;
    return Table<S>(route_timing()) + Table<S>{
                                          O("transport_pool_size", CNT).def("1").help(pool_size_help).to(&S::transport_pool_size),
                                          O("quic_max_bidi_streams", U32).def("256").to(&Q::quic_max_bidi_streams),
                                          O("quic_stream_receive_window", U32).def("2097152").to(&Q::quic_stream_receive_window),
                                          O("quic_receive_window", U32).def("16777216").to(&Q::quic_receive_window),
                                          O("quic_keep_alive_interval_secs", U64).def("10").to(&Q::quic_keep_alive_interval_secs),
                                          O("quic_idle_timeout_secs", U64).def("60").to(&Q::quic_idle_timeout_secs),
                                          O("ssh_session_pool_size", CNT).help(ssh_pool_help).to(&S::ssh_session_pool_size),
                                          O("no_reconnect", F).to(&config::RouteTuning::no_reconnect),
                                      };
}

// The remote target option group shared by the peer commands, install-remote and host.
Table<config::RemoteTargetArgs> remote_target_group() {
    using R = config::RemoteTargetArgs;
    return Table<R>(ssh_access(false)) + Table<R>{
                                             O("remote_path", T).to(&R::remote_path),
                                             O("remote_bin", P).to(&R::remote_bin),
                                             O("remote_os", E).words<RemotePlatform>().def("auto").to(&R::remote_os),
                                             O("remote_token", T).to(&R::remote_token),
                                             O("remote_tcp", SA).def(std::string(remote_tcp_default)).to(&R::remote_tcp),
                                             O("remote_control", SA).def(std::string(remote_control_default)).to(&R::remote_control),
                                         };
}

template <class R>
Table<R> remote_node_listeners() {
    return {
        O("remote_tls_transport", SA).help("Direct TLS framed transport listener installed on the remote node").to(&R::remote_tls_transport),
        O("remote_quic_transport", SA).help("Direct QUIC framed transport listener installed on the remote node").to(&R::remote_quic_transport),
        O("remote_tls_cert", T).help("Remote PEM certificate chain path for TLS/QUIC listener").to(&R::remote_tls_cert),
        O("remote_tls_key", T).help("Remote PEM private key path for TLS/QUIC listener").to(&R::remote_tls_key),
        O("remote_tls_client_ca", T).help("Remote PEM CA/root used to verify TLS peer client certificates").to(&R::remote_tls_client_ca),
    };
}

// The settings of `proxy` and forward routes: target to `--ssh-session-pool-size`, with
// `proxy`'s help texts and `--ssh-command` or without.
Table<config::TargetSettings> forward_settings(bool proxy) {
    using S = config::TargetSettings;
    auto ssh = Table<S>(ssh_access(proxy));
    return Table<S>{
               positional("target", proxy ? target_config_help : target_alias_help).to(&S::target),
               O("listen", SA).sh('l').def(std::string(listen_default)).to(&S::listen),
               tcp_target(proxy ? "Expose a raw TCP tunnel to a fixed egress target instead of SOCKS/HTTP proxy mode"
                                : "Expose a raw TCP tunnel to this fixed egress target instead of SOCKS/HTTP proxy mode")
                   .to(&S::tcp_target),
           } +
           std::move(ssh) + Table<S>(remote_program(proxy)) + Table<S>(peer_transport()) + route_tuning();
}

// The fields of `reverse` and reverse routes up to the egress proxy.
Table<records::ReverseTaskArgs> reverse_task(std::string_view target_help, std::string_view egress_help) {
    using R = records::ReverseTaskArgs;
    return Table<R>{
               positional("target", target_help).to(&R::target),
               O("remote_listen", SA).def(std::string(listen_default)).to(&R::remote_listen),
               tcp_target("Expose a raw TCP tunnel to this fixed local egress target instead of SOCKS/HTTP proxy mode")
                   .to(&R::tcp_target),
           } +
           Table<R>(ssh_access(false)) + Table<R>(remote_program(false)) +
           Table<R>{O("egress_proxy", T).help(egress_help).to(&R::egress_proxy)} + Table<R>(route_timing());
}

// The rows of a one-field subcommand: its positional, named after the field.
template <class A>
Table<A> id_options() {
    return {positional("id").to(&A::id)};
}
template <class A>
Table<A> profile_options() {
    return {positional("profile").to(&A::profile)};
}

// ---- option sets -------------------------------------------------------------------

Table<ProxyArgs> proxy_options() {
    auto settings = Table<ProxyArgs>(forward_settings(true));
    // `--ssh-command` stands after `--ssh-arg`, the fourth row.
    return std::move(settings)
        .insert(4, O("ssh_command", T).help(ssh_command_help).to(&ProxyArgs::ssh_command))
        .add(O("control_listen", SA).help("Local TCP control API, e.g. 127.0.0.1:1081").to(&config::TargetSettings::control_listen));
}

Table<NodeForwardArgs> node_forward_options() {
    using N = NodeForwardArgs;
    return Table<N>(forward_settings(false)) +
           Table<N>{O("id", T).to(&N::id), O("volatile", F).help(volatile_route_help).to(&N::volatile_)};
}

Table<NodeReverseArgs> node_reverse_options() {
    using N = NodeReverseArgs;
    return Table<N>(reverse_task(target_alias_help,
                                 "Optional upstream proxy used by this local egress side in reverse-link routes")) +
           Table<N>{
               O("no_reconnect", F).to(&config::RouteTuning::no_reconnect),
               O("id", T).to(&N::id),
               O("volatile", F).help(volatile_route_help).to(&N::volatile_),
           };
}

Table<ReverseArgs> reverse_options() {
    using R = ReverseArgs;
    return Table<R>(reverse_task(target_config_help,
                                 "Optional upstream proxy used by this local egress side, e.g. http://127.0.0.1:<proxy-port>")) +
           Table<R>{
               O("transport_pool_size", CNT).def("1").help(pool_size_help).to(&R::transport_pool_size),
               O("no_reconnect", F).to(&config::RouteTuning::no_reconnect),
           };
}

Table<RouteArgs> route_options() {
    using R = RouteArgs;
    using C = config::RouteTimingChoice;
    return Table<R>{
               positional("target", target_config_help).to(&R::target),
               O("direction", E).words<RouteDirection>().def("local-uses-remote").to(&R::direction),
               O("connect_mode", E)
                   .words<ConnectMode>()
                   .def("auto")
                   .help("Connection plan for remote-uses-local: direct peer transport or local-initiated reverse link")
                   .to(&R::connect_mode),
               O("port", PORT).def("18080").help("Proxy listener port on the side selected by --direction").to(&R::listen_port),
               O("bind", IP).def("127.0.0.1").help("Proxy listener bind IP").to(&R::bind),
               tcp_target("Expose a raw TCP tunnel to this fixed egress target instead of SOCKS/HTTP proxy mode")
                   .to(&R::tcp_target),
               O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
               O("token", T).help(node_token_help).to(&R::token),
           } +
           Table<R>(ssh_access(false, "ssh_port")) + Table<R>(remote_program(false)) +
           Table<R>{
               O("remote_transport", E).words<TransportMode>().def("auto").to(&R::remote_transport),
               O("remote_tcp", SA).to(&R::remote_tcp),
               O("remote_control", SA).to(&R::remote_control),
               O("remote_quic", SA).to(&R::remote_quic),
               O("remote_tls", SA).to(&R::remote_tls),
               O("remote_ca", P).to(&R::remote_ca),
               O("remote_name", T).def("localhost").to(&R::remote_name),
               O("remote_token", T).to(&R::remote_token),
               O("egress_proxy", T).help(egress_proxy_help).to(&R::egress_proxy),
               O("reconnect_delay_secs", U64).help("Initial reconnect delay for daemon-owned route tasks").to(&C::reconnect_delay_secs),
               O("reconnect_max_delay_secs", U64)
                   .help("Maximum reconnect delay for daemon-owned route tasks")
                   .to(&C::reconnect_max_delay_secs),
               O("connect_timeout_secs", U64).help("Connection timeout for bootstrap and peer transports").to(&C::connect_timeout_secs),
           } +
           Table<R>(quic_choice()) +
           Table<R>{
               O("transport_pool_size", CNT).help(pool_size_help).to(&R::transport_pool_size),
               O("workload_hint", E).words<WorkloadHint>().help(workload_hint_help).to(&R::workload_hint),
               O("ssh_session_pool_size", CNT).help(ssh_pool_help).to(&R::ssh_session_pool_size),
               O("no_reconnect", F).help("Do not reconnect this route after the first bridge exits").to(&R::no_reconnect),
               O("local_peer", SA).help("Address the remote node can use to reach this node's transport").to(&R::local_peer),
               O("allow_plain_tcp", F).help("Allow plain TCP when the peer address is private/local").to(&R::allow_plain_tcp),
               O("id", T).to(&R::id),
               O("volatile", F).help(volatile_route_help).to(&R::volatile_),
               O("dry_run", F).help("Print the daemon commands that would be sent, without changing routes").to(&R::dry_run),
               O("explain", F)
                   .help("Print the expanded route plan locally, including topology and preflight hints, without changing routes")
                   .to(&R::explain),
               O("json", F).help(json_help).to(&R::json),
           };
}

Table<PeerBootstrapArgs> peer_bootstrap_options() {
    using R = PeerBootstrapArgs;
    return Table<R>{
               positional("target", target_alias_help).to(&config::RemoteTargetArgs::target),
               O("alias", T).help("Record this peer under a different local alias").to(&R::alias),
               O("force", F).help("Refresh even when a usable peer record already exists").to(&R::force),
           } +
           Table<R>(remote_target_group());
}

Table<InstallRemoteArgs> install_remote_options() {
    using R = InstallRemoteArgs;
    // `--ssh-command` stands after `--ssh-arg`, the first row of the group.
    auto group = Table<R>(remote_target_group()).insert(1, O("ssh_command", T).help(ssh_command_help).to(&R::ssh_command));
    return Table<R>{positional("target").to(&config::RemoteTargetArgs::target)} + std::move(group) +
           Table<R>{
               O("local_node_id", T).hidden().to(&R::local_node_id),
               O("local_node_name", T).hidden().to(&R::local_node_name),
               O("local_control_endpoint", T).hidden().to(&R::local_control_endpoint),
               O("local_transport", SA).hidden().to(&R::local_transport),
               O("remote_node_id", T).hidden().to(&R::remote_node_id),
               O("remote_node_name", T).hidden().to(&R::remote_node_name),
           } +
           remote_node_listeners<R>() + Table<R>{O("persist", E).words<PersistMode>().def("none").to(&R::persist)};
}

// The peer transport rows of `config profile-set`, `--remote-transport` to
// `--allow-plain-tcp` (whose `--no-` opposite belongs to the command).
Table<config::PeerTransportChoice> peer_transport_choice() {
    using C = config::PeerTransportChoice;
    return {
        O("remote_transport", T).to(&C::remote_transport),
        O("remote_tcp", SA).to(&C::remote_tcp),
        O("remote_control", SA).to(&C::remote_control),
        O("remote_quic", SA).to(&C::remote_quic),
        O("remote_tls", SA).to(&C::remote_tls),
        O("remote_ca", P).to(&C::remote_ca),
        O("remote_name", T).to(&C::remote_name),
        O("remote_client_cert", P).to(&C::remote_client_cert),
        O("remote_client_key", P).to(&C::remote_client_key),
        O("remote_token", T).to(&C::remote_token),
        O("egress_proxy", T).to(&C::egress_proxy),
        O("allow_plain_tcp", F).to_given(&C::allow_plain_tcp),
    };
}

// The SSH rows of `config profile-set`: each switch comes with its `--no-` opposite.
Table<config::SshAccessChoice> ssh_access_choice() {
    using S = config::SshAccessChoice;
    return {
        O("user", T).to(&S::user),
        O("port", PORT).sh('p').to(&S::port),
        O("identity", P).sh('i').rep().to(&S::identity),
        O("ssh_config", P).sh('F').to(&S::ssh_config),
        O("known_hosts", P).to(&S::known_hosts),
        O("accept_new", F).to(&S::accept_new),
        O("no_accept_new", F).to(&S::no_accept_new),
        O("insecure_ignore_host_key", F).alias("no-known-hosts").to(&S::insecure_ignore_host_key),
        O("no_insecure_ignore_host_key", F).to(&S::no_insecure_ignore_host_key),
        O("jump", T).sh('J').rep().to(&S::jump),
    };
}

Table<config::ConfigProfileSetArgs> profile_set_options() {
    using R = config::ConfigProfileSetArgs;
    return Table<R>{positional("name").to(&R::name), O("target", T).to(&R::target)} + Table<R>(ssh_access_choice()) +
           Table<R>{
               O("listen", SA).to(&R::listen),
               tcp_target({}).to(&R::tcp_target),
           } +
           Table<R>(peer_transport_choice()) +
           Table<R>{
               O("no_allow_plain_tcp", F).to(&R::no_allow_plain_tcp),
               O("transport_pool_size", CNT).to(&R::transport_pool_size),
               O("workload_hint", E).words<WorkloadHint>().help(workload_hint_help).to(&R::workload_hint),
               O("ssh_session_pool_size", CNT).to(&R::ssh_session_pool_size),
           } +
           Table<R>(quic_choice());
}

Table<NodeDaemonArgs> node_daemon_options() {
    using R = daemon::NodeDaemonArgs;
    return Table<R>{
               O("control", T).def(endpoint_default()).to(&R::control),
               O("transport", SA).help("Framed transport listener for proxy peers").to(&R::transport),
               O("token", T).help("Shared token required by framed transport clients").to(&R::token),
               O("tls_transport", SA).help("Direct TLS framed transport listener for proxy peers").to(&R::tls_transport),
               O("quic_transport", SA).help("Direct QUIC framed transport listener for proxy peers").to(&R::quic_transport),
           } +
           Table<R>(quic_choice()) +
           Table<R>{
               O("tls_cert", P).help("PEM certificate chain for --tls-transport").to(&R::tls_cert),
               O("tls_key", P).help("PEM private key for --tls-transport").to(&R::tls_key),
               O("tls_client_ca", P).help("PEM CA/root used to verify TLS peer client certificates").to(&R::tls_client_ca),
               O("name", T).help("Stable node name shown in status and reports").to(&R::name),
               O("report_to", T).rep().help("Peer node control endpoint to receive status reports").to(&R::report_to),
               O("report_interval_secs", U64).def("30").to(&R::report_interval_secs),
               O("routes_path", P).help("Path to daemon-owned persistent route state").to(&R::routes_path),
               O("no_route_autostart", F).help("Do not restore persistent routes on daemon startup").to(&R::no_route_autostart),
           };
}

// ---- `up` and `vscode up` ----------------------------------------------------------

// The rows of the remote listener, `--remote-bind` to `--connect-mode`.
Table<UpSessionArgs> up_listener(bool with_help) {
    using U = UpSessionArgs;
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("remote_bind", IP).def("127.0.0.1").help(h("Remote bind address")).to(&U::remote_bind),
        O("remote_port", PORT).def("17890").help(h("Preferred remote proxy port")).to(&U::remote_port),
        O("no_remote_auto_pick", F)
            .help(h("Fail instead of trying nearby remote ports when the preferred port is unavailable"))
            .to(&U::no_remote_auto_pick),
        O("remote_port_range_size", U16)
            .def("20")
            .help(h("Number of remote ports to try when remote auto-pick is enabled"))
            .to(&U::remote_port_range_size),
        O("connect_mode", E).words<ConnectMode>().def("auto").to(&U::connect_mode),
    };
}

constexpr std::string_view workspace_path_help = "Remote workspace path used for daemon-owned Git workspace settings";

// The resolved SSH target and remote setup, `--ssh-host-name` to `--proxy-support`.
Table<UpSessionArgs> up_resolved_ssh(bool with_help) {
    using U = UpSessionArgs;
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("ssh_host_name", T).help(h("Resolved SSH HostName supplied by a thin client")).to(&U::ssh_host_name),
        O("ssh_user", T).help(h("Resolved SSH user supplied by a thin client")).to(&U::ssh_user),
        O("ssh_port", PORT).help(h("Resolved SSH port supplied by a thin client")).to(&U::ssh_port),
        O("ssh_identity", P).rep().help(h("Resolved SSH identity file")).to(&U::ssh_identity),
        O("ssh_config", P).help(h("SSH config path used to resolve jump hosts")).to(&U::ssh_config),
        O("ssh_known_hosts", P).help(h("SSH known_hosts path used by the daemon's built-in SSH client")).to(&U::ssh_known_hosts),
        O("ssh_jump", T).rep().help(h("Resolved SSH ProxyJump hop")).to(&U::ssh_jump),
        O("ssh_accept_new", F).help(h("Let the daemon's built-in SSH client learn unknown SSH host keys")).to(&U::ssh_accept_new),
        O("workspace_paths", T).lname("workspace-path").rep().help(workspace_path_help).to(&U::workspace_paths),
        O("server_dir", T).def(".vscode-server").help(h("Remote VS Code server directory")).to(&U::server_dir),
        O("no_proxy", T)
            .def("localhost,127.0.0.1,::1")
            .help(h("no_proxy value applied to daemon-owned remote setup"))
            .to(&U::no_proxy),
        O("proxy_support", T).def("override").help(h("proxy support mode written by daemon-owned remote setup")).to(&U::proxy_support),
    };
}

// The switches of the remote settings that `up` and `vscode up` may skip.
Table<UpSessionArgs> settings_switches(bool with_help) {
    using U = UpSessionArgs;
    auto h = [&](std::string_view text) { return with_help ? text : std::string_view{}; };
    return {
        O("no_remote_machine_settings", F).help(h("Skip remote VS Code machine settings application")).to(&U::no_remote_machine_settings),
        O("no_terminal_env", F).help(h("Skip remote terminal environment setup")).to(&U::no_terminal_env),
        O("no_server_env", F).help(h("Skip remote server-env-setup management")).to(&U::no_server_env),
        O("no_git", F).help(h("Skip remote Git proxy config management")).to(&U::no_git),
        O("no_git_global", F).help(h("Skip global Git proxy config management")).to(&U::no_git_global),
        O("no_git_workspace", F).help(h("Skip workspace Git proxy config management")).to(&U::no_git_workspace),
        O("no_git_force_override", F).help(h("Skip force-replacing existing Git proxy config")).to(&U::no_git_force_override),
        O("no_remote_status_file", F).help(h("Skip brackwell status file management")).to(&U::no_remote_status_file),
        O("no_verify_remote_port", F).help(h("Skip remote port readiness verification")).to(&U::no_verify_remote_port),
    };
}

Table<UpArgs> up_options() {
    using U = UpArgs;
    using S = UpSessionArgs;
    return Table<U>{
               O("target", T).req().help("SSH target alias or user@host").to(&S::target),
               O("local_proxy", T).req().help("Local proxy URL used as the egress side").to(&S::local_proxy),
               O("workspace", T).help("Workspace/session id used to deduplicate routes").to(&U::workspace),
           } +
           Table<U>(up_listener(true)) +
           Table<U>{
               O("endpoint", T).def(endpoint_default()).to(&S::endpoint),
               O("token", T).help(tcp_token_help).to(&S::token),
               O("id", T).help("Stable route id; defaults to the workspace or target").to(&U::id),
           } +
           Table<U>(up_resolved_ssh(true)) + Table<U>(settings_switches(true)) +
           Table<U>{
               O("volatile", F).help("Do not restore this proxy session after daemon restart").to(&U::volatile_),
               O("json", F).help(json_help).to(&S::json),
           };
}

Table<VscodeUpArgs> vscode_up_options() {
    using V = VscodeUpArgs;
    using S = UpSessionArgs;
    return Table<V>{
               O("target", T).req().to(&S::target),
               O("workspace", T).req().to(&V::workspace),
               O("local_proxy", T).req().to(&S::local_proxy),
           } +
           Table<V>(up_listener(false)) + Table<V>(up_resolved_ssh(false)) + Table<V>(settings_switches(false)) +
           Table<V>{
               O("endpoint", T).def(endpoint_default()).to(&S::endpoint),
               O("token", T).to(&S::token),
               O("json", F).to(&S::json),
           };
}

// ---- the small subcommand records ----------------------------------------------------

namespace nc = node_control_cmd;
namespace hc = host_cmd;

Table<remote_cmd::Admin> admin_options() {
    return {positional("json", "RemoteAdminIntent JSON; reads stdin when omitted", false).to(&remote_cmd::Admin::json)};
}

Table<RemoteArgs> remote_options() {
    using R = RemoteArgs;
    return {
        Row<R>::subcommand_marker(),
        O("stdio", F).help("Use stdio framed transport").to(&R::stdio),
        O("reverse_socks", SA).help("Run a SOCKS5H listener on the remote side using stdio bridge").to(&R::reverse_socks),
        O("tcp_listen", SA).help("Experimental TCP framed transport listen address").to(&R::tcp_listen),
        O("token", T).help("Shared token required by TCP framed transport").to(&R::token),
    };
}

Table<nc::NodeEnsure> node_ensure_options() {
    return {O("scope", E).words<DaemonScope>().def("user").to(&nc::NodeEnsure::scope)};
}
Table<nc::PeerForget> peer_forget_options() { return {positional("alias").to(&nc::PeerForget::alias)}; }
Table<nc::Send> send_options() {
    return {positional("json", "Node control request JSON; reads stdin when omitted", false).to(&nc::Send::json)};
}

Table<NodeControlArgs> node_control_options() {
    using R = NodeControlArgs;
    return {
        O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
        O("token", T).help(node_token_help).to(&R::token),
        O("json", F).help(json_help).to(&R::json),
    };
}

Table<config::ConfigInit> init_options() {
    return {O("force", F).help("Overwrite an existing config file").to(&config::ConfigInit::force)};
}

Table<config::ConfigImportDescriptorArgs> import_descriptor_options() {
    using R = config::ConfigImportDescriptorArgs;
    return {
        positional("alias").to(&R::alias),
        positional("path", "Descriptor JSON path, or '-' for stdin", false).def("-").to(&R::path),
        O("target", T).help("SSH/profile target to record; defaults to descriptor target or alias").to(&R::target),
        O("token", T).help("Optional peer control/transport token supplied out of band").to(&R::token),
        O("trust", T).def("descriptor-import").to(&R::trust),
    };
}

Table<config::ConfigProfileRemove> profile_remove_options() {
    return {positional("name").to(&config::ConfigProfileRemove::name)};
}

Table<config::ConfigToken> token_options() {
    return {O("rotate", F).help("Replace the existing daemon token").to(&config::ConfigToken::rotate)};
}

// The certificate sources travel as texts: the config command expands "~/" in them.
Table<config::ConfigCertImportArgs> cert_import_options() {
    using R = config::ConfigCertImportArgs;
    return {
        positional("name").to(&R::name),
        O("profile", T).help("Attach imported remote/client cert paths to this profile").to(&R::profile),
        O("daemon", F).help("Attach imported server cert paths to daemon config").to(&R::daemon),
        O("remote_ca", P).help("CA/root certificate used to verify a remote peer").to(&R::remote_ca),
        O("client_cert", P).help("Client certificate presented for mTLS").to(&R::client_cert),
        O("client_key", P).help("Client private key presented for mTLS").to(&R::client_key),
        O("tls_cert", P).help("Server certificate used by local TLS/QUIC listeners").to(&R::tls_cert),
        O("tls_key", P).help("Server private key used by local TLS/QUIC listeners").to(&R::tls_key),
        O("tls_client_ca", P).help("CA/root used to verify connecting TLS clients").to(&R::tls_client_ca),
        O("overwrite", F).help("Overwrite files already present in the certificate store").to(&R::overwrite),
    };
}

Table<ControlArgs> control_options() {
    using R = ControlArgs;
    return {
        O("addr", SA).sh('a').def("127.0.0.1:1081").to(&R::addr),
        O("endpoint", T).help("Control endpoint: tcp://host:port, unix:///path.sock, or npipe://name").to(&R::endpoint),
    };
}

Table<DaemonArgs> daemon_options() {
    using R = DaemonArgs;
    return {
        O("scope", E).words<DaemonCommandScope>().def("system").global().to(&R::scope),
        O("json", F).global().help(json_help).to(&R::json),
    };
}

Table<daemon_cmd::Install> daemon_install_options() {
    using R = daemon_cmd::Install;
    return {
        O("elevate", F).help("Allow an interactive elevation prompt").to(&R::elevate),
        O("no_copy", F).help("Do not copy the binary into the service install dir").to(&R::no_copy),
    };
}

Table<daemon_cmd::Update> daemon_update_options() {
    return {O("source", P).help("Replacement kestovarn binary staged by the caller").to(&daemon_cmd::Update::source)};
}

Table<VscodeStatusArgs> vscode_status_options() {
    using R = VscodeStatusArgs;
    return {O("workspace", T).to(&R::workspace), O("target", T).to(&R::target),
            O("endpoint", T).def(endpoint_default()).to(&R::endpoint), O("token", T).to(&R::token), O("json", F).to(&R::json)};
}

Table<VscodeApplySettingsArgs> vscode_apply_settings_options() {
    using R = VscodeApplySettingsArgs;
    return {O("target", T).req().to(&R::target), O("workspace", T).req().to(&R::workspace),
            O("proxy_url", T).req().to(&R::proxy_url), O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
            O("token", T).to(&R::token), O("json", F).to(&R::json)};
}

Table<VscodeDiagnoseArgs> vscode_diagnose_options() {
    using R = VscodeDiagnoseArgs;
    return {O("workspace", T).to(&R::workspace), O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
            O("token", T).to(&R::token), O("json", F).to(&R::json), O("report", F).help(report_help).to(&R::report)};
}

Table<HostExecArgs> host_exec_options() {
    using R = HostExecArgs;
    return {
        O("stdin", F).help("Read a Unix shell script from stdin and execute it with sh -s").to(&R::stdin_),
        O("label", T).def("host exec").help("Human-readable label for diagnostics").to(&R::label),
        O("timeout_secs", U64).def("30").help("Remote execution timeout in seconds").to(&R::timeout_secs),
        O("json", F).help(json_help).to(&R::json),
    };
}

Table<hc::Logs> host_logs_options() { return {O("lines", CNT).sh('l').def("80").to(&hc::Logs::lines)}; }

// host reads its subcommand right after the target, before the SSH fields.
Table<HostArgs> host_options() {
    using R = HostArgs;
    return Table<R>{positional("target").to(&config::RemoteTargetArgs::target), Row<R>::subcommand_marker()} +
           Table<R>(remote_target_group()) + remote_node_listeners<R>() +
           Table<R>{O("persist", E).words<PersistMode>().def("auto").to(&R::persist)};
}

Table<ServiceArgs> service_options() {
    using R = ServiceArgs;
    return {
        O("scope", E).words<ServiceScope>().def("auto").to(&R::scope),
        O("control", T).help("Daemon control endpoint used in installed service command").to(&R::control),
        O("transport", SA)
            .help("Framed transport listener used by peer node daemons. Defaults to a user-scoped localhost port")
            .to(&R::transport),
        O("no_transport", F).help("Disable the default local framed transport listener").to(&R::no_transport),
        O("token", T).help("Shared token required by framed transport clients").to(&R::token),
        O("tls_transport", SA).help("Direct TLS framed transport listener for proxy peers").to(&R::tls_transport),
        O("quic_transport", SA).help("Direct QUIC framed transport listener for proxy peers").to(&R::quic_transport),
        O("tls_cert", P).help("PEM certificate chain for TLS/QUIC listeners").to(&R::tls_cert),
        O("tls_key", P).help("PEM private key for TLS/QUIC listeners").to(&R::tls_key),
        O("tls_client_ca", P).help("PEM CA/root used to verify TLS peer client certificates").to(&R::tls_client_ca),
        O("report_to", T).rep().help("Peer node control endpoint to receive daemon status reports").to(&R::report_to),
        O("install_dir", P).help("Directory to copy the local service binary into").to(&R::install_dir),
        O("no_copy", F).help("Do not copy the binary; service uses the current executable").to(&R::no_copy),
        O("json", F).help(json_help).to(&R::json),
        O("elevate", F)
            .help("Allow an interactive elevation prompt when a system service action needs administrator/root privileges")
            .to(&R::elevate),
    };
}

Table<DownArgs> down_options() {
    using R = DownArgs;
    return {
        O("target", T).help("SSH target alias or user@host").to(&R::target),
        O("workspace", T).help("Workspace/session id used to derive the route id").to(&R::workspace),
        O("route_id", T).help("Route id to stop").to(&R::route_id),
        O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
        O("token", T).help(tcp_token_help).to(&R::token),
        O("json", F).help(json_help).to(&R::json),
    };
}

Table<StatusArgs> status_options() {
    using R = StatusArgs;
    return {
        O("target", T).help("Filter status to one SSH target").to(&R::target),
        O("workspace", T).help("Workspace/session id to inspect").to(&R::workspace),
        O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
        O("token", T).help(tcp_token_help).to(&R::token),
        O("json", F).help(json_help).to(&R::json),
    };
}

Table<EventsArgs> events_options() {
    using R = EventsArgs;
    return {
        O("job", T).help("Job id to inspect").to(&R::job),
        O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
        O("token", T).help(tcp_token_help).to(&R::token),
        O("json", F).help(json_help).to(&R::json),
    };
}

Table<DoctorArgs> doctor_options() {
    using R = DoctorArgs;
    return {
        O("target", T).help("Include remote peer diagnostics for one SSH target").to(&R::target),
        O("endpoint", T).def(endpoint_default()).to(&R::endpoint),
        O("token", T).help(tcp_token_help).to(&R::token),
        O("json", F).help(json_help).to(&R::json),
        O("report", F).help(report_help).to(&R::report),
    };
}

Table<DaemonInstallWorkerArgs> daemon_install_worker_options() {
    using R = DaemonInstallWorkerArgs;
    return {
        O("scope", E).words<DaemonCommandScope>().def("system").to(&R::scope),
        O("json", F).help(json_help).to(&R::json),
        O("install_log", P).req().help("Structured JSONL install log path").to(&R::install_log),
        O("no_copy", F).help("Do not copy the binary into the service install dir").to(&R::no_copy),
    };
}

Table<Cli> top_options() {
    return {O("log", T).def("info").global().help("Log filter, e.g. trace,debug,kestovarn=trace").to(&Cli::log)};
}

// ---- commands ----------------------------------------------------------------------

using Options = std::vector<OptionSpec>;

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

CommandSpec remote_command() {
    auto admin = command("admin", admin_options().specs(), "Run a structured remote admin intent");
    admin.hidden = true;
    auto remote = command("remote", remote_options().specs(), "Internal remote helper entrypoint");
    return with_subcommands(std::move(remote), {std::move(admin)}, false);
}

CommandSpec node_command() {
    std::vector<CommandSpec> control_subs;
    auto unit = [&](const char* name) { control_subs.push_back(command(name)); };
    auto add = [&](const char* name, Options options) { control_subs.push_back(command(name, std::move(options))); };
    unit("status");
    unit("descriptor");
    unit("shutdown");
    unit("nodes");
    unit("jobs");
    add("node-ensure", node_ensure_options().specs());
    add("node-start", id_options<nc::NodeStart>().specs());
    add("node-stop", id_options<nc::NodeStop>().specs());
    add("node-restart", id_options<nc::NodeRestart>().specs());
    add("connect", profile_options<nc::Connect>().specs());
    add("disconnect", profile_options<nc::Disconnect>().specs());
    add("forward", node_forward_options().specs());
    add("reverse", node_reverse_options().specs());
    add("route-plan", route_options().specs());
    add("stop-route", id_options<nc::StopRoute>().specs());
    add("restart-route", id_options<nc::RestartRoute>().specs());
    unit("routes");
    unit("peers");
    unit("token-rotate");
    for (const char* peer : {"peer-bootstrap", "peer-ensure", "peer-update", "peer-refresh", "peer-diff", "peer-reconcile",
                             "peer-check-version", "peer-rotate-token"})
        add(peer, peer_bootstrap_options().specs());
    add("peer-forget", peer_forget_options().specs());
    unit("links");
    control_subs.push_back(hidden(command("send", send_options().specs())));

    auto control = with_subcommands(command("control", node_control_options().specs()), std::move(control_subs));
    return hidden(with_subcommands(command("node", {}, "Internal node daemon compatibility entrypoint"),
                                   {command("daemon", node_daemon_options().specs()), std::move(control)}));
}

CommandSpec config_command() {
    return hidden(with_subcommands(command("config", {}, "Internal configuration compatibility entrypoint"),
                                   {
                                       command("path"),
                                       command("sample"),
                                       command("init", init_options().specs()),
                                       command("show"),
                                       command("inspect"),
                                       command("export-descriptor"),
                                       command("import-descriptor", import_descriptor_options().specs()),
                                       command("profiles"),
                                       command("peers"),
                                       command("profile-set", profile_set_options().specs()),
                                       command("profile-remove", profile_remove_options().specs()),
                                       command("token", token_options().specs()),
                                       command("cert-import", cert_import_options().specs()),
                                   }));
}

CommandSpec control_command() {
    return hidden(with_subcommands(command("control", control_options().specs(), "Internal controller compatibility entrypoint"),
                                   {
                                       command("status"),
                                       command("shutdown"),
                                       command("connect", profile_options<control_cmd::Connect>().specs()),
                                       command("disconnect", profile_options<control_cmd::Disconnect>().specs()),
                                   }));
}

CommandSpec daemon_command() {
    return with_subcommands(
        command("daemon", daemon_options().specs(), "Manage or run the local kestovarn daemon"),
        {
            command("install", daemon_install_options().specs(), "Install the privileged kestovarn daemon service"),
            command("uninstall", {}, "Uninstall the daemon service"),
            command("start", {}, "Start the daemon service"),
            command("stop", {}, "Stop the daemon service"),
            command("status", {}, "Show daemon health and selected control endpoint"),
            command("update", daemon_update_options().specs(), "Submit a daemon self-update job"),
            command("serve", node_daemon_options().specs(), "Run the daemon control plane in the foreground"),
        });
}

CommandSpec vscode_command() {
    return with_subcommands(
        command("vscode", {}, "VS Code Remote SSH integration commands"),
        {
            command("up", vscode_up_options().specs(), "Ensure a VS Code Remote SSH proxy session"),
            command("status", vscode_status_options().specs(), "Show status for a VS Code workspace session"),
            command("apply-settings", vscode_apply_settings_options().specs(), "Apply remote VS Code/Git/env proxy settings"),
            command("diagnose", vscode_diagnose_options().specs(), "Collect VS Code-focused daemon diagnostics"),
        });
}

CommandSpec host_command() {
    std::vector<CommandSpec> subs;
    auto unit = [&](const char* name) { subs.push_back(command(name)); };
    auto add = [&](const char* name, Options options) { subs.push_back(command(name, std::move(options))); };
    unit("status");
    unit("node-status");
    unit("node-descriptor");
    unit("node-links");
    add("node-forward", node_forward_options().specs());
    add("node-reverse", node_reverse_options().specs());
    add("node-stop-route", id_options<hc::NodeStopRoute>().specs());
    add("node-restart-route", id_options<hc::NodeRestartRoute>().specs());
    unit("node-routes");
    add("node-connect", profile_options<hc::NodeConnect>().specs());
    add("node-disconnect", profile_options<hc::NodeDisconnect>().specs());
    add("exec", host_exec_options().specs());
    unit("start");
    unit("stop");
    unit("restart");
    add("logs", host_logs_options().specs());
    unit("clean");
    unit("doctor");
    return hidden(with_subcommands(
        command("host", host_options().specs(), "Internal remote host helper compatibility entrypoint"), std::move(subs)));
}

CommandSpec service_command() {
    std::vector<CommandSpec> subs;
    for (const char* name : {"print", "ensure", "install", "uninstall", "start", "stop", "status"}) subs.push_back(command(name));
    return hidden(
        with_subcommands(command("service", service_options().specs(), "Internal service compatibility entrypoint"), std::move(subs)));
}

// ---- reading: each record from its own table -------------------------------------------

// A variant read from the word's level by the record's table.
template <class V, class A, Table<A> (*Options)()>
V by_table(ParsedArgs& args) {
    return Options().read(args);
}
template <class V, class A, auto Read>
V with_record(ParsedArgs& args) {
    return A{Read(args)};
}

// A record whose subcommand is chosen where its table says.
template <class R, class Variant, std::size_t N>
R read_with_subcommand(const Table<R>& table, ParsedArgs& args, Variant R::*command,
                       const SubcommandWord<Variant> (&words)[N]) {
    Fields f(args);
    R r;
    table.read(f, r, [&] { r.*command = choose_subcommand(args, words); });
    return r;
}

}  // namespace

ProxyArgs proxy_args_from_parsed_args(ParsedArgs& args) { return proxy_options().read(args); }
RouteArgs route_args_from_parsed_args(ParsedArgs& args) { return route_options().read(args); }
PeerBootstrapArgs peer_bootstrap_args_from_parsed_args(ParsedArgs& args) { return peer_bootstrap_options().read(args); }
ReverseArgs ReverseArgs::from_parsed_args(ParsedArgs& args) { return reverse_options().read(args); }
NodeForwardArgs NodeForwardArgs::from_parsed_args(ParsedArgs& args) { return node_forward_options().read(args); }
NodeReverseArgs NodeReverseArgs::from_parsed_args(ParsedArgs& args) { return node_reverse_options().read(args); }
NodeDaemonArgs NodeDaemonArgs::from_parsed_args(ParsedArgs& args) { return node_daemon_options().read(args); }
InstallRemoteArgs InstallRemoteArgs::from_parsed_args(ParsedArgs& args) { return install_remote_options().read(args); }
UpArgs UpArgs::from_parsed_args(ParsedArgs& args) { return up_options().read(args); }
VscodeUpArgs VscodeUpArgs::from_parsed_args(ParsedArgs& args) { return vscode_up_options().read(args); }
DownArgs DownArgs::from_parsed_args(ParsedArgs& args) { return down_options().read(args); }
StatusArgs StatusArgs::from_parsed_args(ParsedArgs& args) { return status_options().read(args); }
EventsArgs EventsArgs::from_parsed_args(ParsedArgs& args) { return events_options().read(args); }
DoctorArgs DoctorArgs::from_parsed_args(ParsedArgs& args) { return doctor_options().read(args); }
VscodeStatusArgs VscodeStatusArgs::from_parsed_args(ParsedArgs& args) { return vscode_status_options().read(args); }
VscodeApplySettingsArgs VscodeApplySettingsArgs::from_parsed_args(ParsedArgs& args) {
    return vscode_apply_settings_options().read(args);
}
VscodeDiagnoseArgs VscodeDiagnoseArgs::from_parsed_args(ParsedArgs& args) { return vscode_diagnose_options().read(args); }
HostExecArgs HostExecArgs::from_parsed_args(ParsedArgs& args) { return host_exec_options().read(args); }
DaemonInstallWorkerArgs DaemonInstallWorkerArgs::from_parsed_args(ParsedArgs& args) {
    return daemon_install_worker_options().read(args);
}

namespace {

constexpr SubcommandWord<RemoteCommand> remote_words[] = {
    {"admin", by_table<RemoteCommand, remote_cmd::Admin, admin_options>},
};

using NodeCtlCmd = NodeControlCommand;

constexpr SubcommandWord<NodeCtlCmd> node_control_words[] = {
    {"status", unit_variant<NodeCtlCmd, nc::Status>},
    {"descriptor", unit_variant<NodeCtlCmd, nc::Descriptor>},
    {"shutdown", unit_variant<NodeCtlCmd, nc::Shutdown>},
    {"nodes", unit_variant<NodeCtlCmd, nc::Nodes>},
    {"jobs", unit_variant<NodeCtlCmd, nc::Jobs>},
    {"node-ensure", by_table<NodeCtlCmd, nc::NodeEnsure, node_ensure_options>},
    {"node-start", by_table<NodeCtlCmd, nc::NodeStart, id_options<nc::NodeStart>>},
    {"node-stop", by_table<NodeCtlCmd, nc::NodeStop, id_options<nc::NodeStop>>},
    {"node-restart", by_table<NodeCtlCmd, nc::NodeRestart, id_options<nc::NodeRestart>>},
    {"connect", by_table<NodeCtlCmd, nc::Connect, profile_options<nc::Connect>>},
    {"disconnect", by_table<NodeCtlCmd, nc::Disconnect, profile_options<nc::Disconnect>>},
    {"forward", with_record<NodeCtlCmd, nc::Forward, &NodeForwardArgs::from_parsed_args>},
    {"reverse", with_record<NodeCtlCmd, nc::Reverse, &NodeReverseArgs::from_parsed_args>},
    {"route-plan", with_record<NodeCtlCmd, nc::RoutePlan, route_args_from_parsed_args>},
    {"stop-route", by_table<NodeCtlCmd, nc::StopRoute, id_options<nc::StopRoute>>},
    {"restart-route", by_table<NodeCtlCmd, nc::RestartRoute, id_options<nc::RestartRoute>>},
    {"routes", unit_variant<NodeCtlCmd, nc::Routes>},
    {"peers", unit_variant<NodeCtlCmd, nc::Peers>},
    {"token-rotate", unit_variant<NodeCtlCmd, nc::TokenRotate>},
    {"peer-bootstrap", with_record<NodeCtlCmd, nc::PeerBootstrap, peer_bootstrap_args_from_parsed_args>},
    {"peer-ensure", with_record<NodeCtlCmd, nc::PeerEnsure, peer_bootstrap_args_from_parsed_args>},
    {"peer-update", with_record<NodeCtlCmd, nc::PeerUpdate, peer_bootstrap_args_from_parsed_args>},
    {"peer-refresh", with_record<NodeCtlCmd, nc::PeerRefresh, peer_bootstrap_args_from_parsed_args>},
    {"peer-diff", with_record<NodeCtlCmd, nc::PeerDiff, peer_bootstrap_args_from_parsed_args>},
    {"peer-reconcile", with_record<NodeCtlCmd, nc::PeerReconcile, peer_bootstrap_args_from_parsed_args>},
    {"peer-check-version", with_record<NodeCtlCmd, nc::PeerCheckVersion, peer_bootstrap_args_from_parsed_args>},
    {"peer-rotate-token", with_record<NodeCtlCmd, nc::PeerRotateToken, peer_bootstrap_args_from_parsed_args>},
    {"peer-forget", by_table<NodeCtlCmd, nc::PeerForget, peer_forget_options>},
    {"links", unit_variant<NodeCtlCmd, nc::Links>},
    {"send", by_table<NodeCtlCmd, nc::Send, send_options>},
};

constexpr SubcommandWord<NodeCommand> node_words[] = {
    {"daemon", with_record<NodeCommand, node_cmd::Daemon, &NodeDaemonArgs::from_parsed_args>},
    {"control", with_record<NodeCommand, node_cmd::Control, &NodeControlArgs::from_parsed_args>},
};

using ConfigCmd = config::ConfigCommand;
constexpr SubcommandWord<ConfigCmd> config_words[] = {
    {"path", unit_variant<ConfigCmd, config::ConfigPath>},
    {"sample", unit_variant<ConfigCmd, config::ConfigSample>},
    {"init", by_table<ConfigCmd, config::ConfigInit, init_options>},
    {"show", unit_variant<ConfigCmd, config::ConfigShow>},
    {"inspect", unit_variant<ConfigCmd, config::ConfigInspect>},
    {"export-descriptor", unit_variant<ConfigCmd, config::ConfigExportDescriptor>},
    {"import-descriptor", by_table<ConfigCmd, config::ConfigImportDescriptorArgs, import_descriptor_options>},
    {"profiles", unit_variant<ConfigCmd, config::ConfigProfiles>},
    {"peers", unit_variant<ConfigCmd, config::ConfigPeers>},
    {"profile-set", by_table<ConfigCmd, config::ConfigProfileSetArgs, profile_set_options>},
    {"profile-remove", by_table<ConfigCmd, config::ConfigProfileRemove, profile_remove_options>},
    {"token", by_table<ConfigCmd, config::ConfigToken, token_options>},
    {"cert-import", by_table<ConfigCmd, config::ConfigCertImportArgs, cert_import_options>},
};

using ControlCmd = ControlCommand;
constexpr SubcommandWord<ControlCmd> control_words[] = {
    {"status", unit_variant<ControlCmd, control_cmd::Status>},
    {"shutdown", unit_variant<ControlCmd, control_cmd::Shutdown>},
    {"connect", by_table<ControlCmd, control_cmd::Connect, profile_options<control_cmd::Connect>>},
    {"disconnect", by_table<ControlCmd, control_cmd::Disconnect, profile_options<control_cmd::Disconnect>>},
};

using DaemonCmd = DaemonCommand;
constexpr SubcommandWord<DaemonCmd> daemon_words[] = {
    {"install", by_table<DaemonCmd, daemon_cmd::Install, daemon_install_options>},
    {"uninstall", unit_variant<DaemonCmd, daemon_cmd::Uninstall>},
    {"start", unit_variant<DaemonCmd, daemon_cmd::Start>},
    {"stop", unit_variant<DaemonCmd, daemon_cmd::Stop>},
    {"status", unit_variant<DaemonCmd, daemon_cmd::Status>},
    {"update", by_table<DaemonCmd, daemon_cmd::Update, daemon_update_options>},
    {"serve", with_record<DaemonCmd, daemon_cmd::Serve, &NodeDaemonArgs::from_parsed_args>},
};

using VscodeCmd = VscodeCommand;
constexpr SubcommandWord<VscodeCmd> vscode_words[] = {
    {"up", with_record<VscodeCmd, vscode_cmd::Up, &VscodeUpArgs::from_parsed_args>},
    {"status", with_record<VscodeCmd, vscode_cmd::Status, &VscodeStatusArgs::from_parsed_args>},
    {"apply-settings", with_record<VscodeCmd, vscode_cmd::ApplySettings, &VscodeApplySettingsArgs::from_parsed_args>},
    {"diagnose", with_record<VscodeCmd, vscode_cmd::Diagnose, &VscodeDiagnoseArgs::from_parsed_args>},
};

using HostCmd = HostCommand;
constexpr SubcommandWord<HostCmd> host_words[] = {
    {"status", unit_variant<HostCmd, hc::Status>},
    {"node-status", unit_variant<HostCmd, hc::NodeStatus>},
    {"node-descriptor", unit_variant<HostCmd, hc::NodeDescriptor>},
    {"node-links", unit_variant<HostCmd, hc::NodeLinks>},
    {"node-forward", with_record<HostCmd, hc::NodeForward, &NodeForwardArgs::from_parsed_args>},
    {"node-reverse", with_record<HostCmd, hc::NodeReverse, &NodeReverseArgs::from_parsed_args>},
    {"node-stop-route", by_table<HostCmd, hc::NodeStopRoute, id_options<hc::NodeStopRoute>>},
    {"node-restart-route", by_table<HostCmd, hc::NodeRestartRoute, id_options<hc::NodeRestartRoute>>},
    {"node-routes", unit_variant<HostCmd, hc::NodeRoutes>},
    {"node-connect", by_table<HostCmd, hc::NodeConnect, profile_options<hc::NodeConnect>>},
    {"node-disconnect", by_table<HostCmd, hc::NodeDisconnect, profile_options<hc::NodeDisconnect>>},
    {"exec", with_record<HostCmd, hc::Exec, &HostExecArgs::from_parsed_args>},
    {"start", unit_variant<HostCmd, hc::Start>},
    {"stop", unit_variant<HostCmd, hc::Stop>},
    {"restart", unit_variant<HostCmd, hc::Restart>},
    {"logs", by_table<HostCmd, hc::Logs, host_logs_options>},
    {"clean", unit_variant<HostCmd, hc::Clean>},
    {"doctor", unit_variant<HostCmd, hc::Doctor>},
};

using ServiceCmd = ServiceCommand;
constexpr SubcommandWord<ServiceCmd> service_words[] = {
    {"print", unit_variant<ServiceCmd, service_cmd::Print>},
    {"ensure", unit_variant<ServiceCmd, service_cmd::Ensure>},
    {"install", unit_variant<ServiceCmd, service_cmd::Install>},
    {"uninstall", unit_variant<ServiceCmd, service_cmd::Uninstall>},
    {"start", unit_variant<ServiceCmd, service_cmd::Start>},
    {"stop", unit_variant<ServiceCmd, service_cmd::Stop>},
    {"status", unit_variant<ServiceCmd, service_cmd::Status>},
};

namespace cl = cli_cmd;
using TopCmd = CliCommand;
constexpr SubcommandWord<TopCmd> cli_words[] = {
    {"proxy", with_record<TopCmd, cl::Proxy, proxy_args_from_parsed_args>},
    {"route", with_record<TopCmd, cl::Route, route_args_from_parsed_args>},
    {"reverse", with_record<TopCmd, cl::Reverse, &ReverseArgs::from_parsed_args>},
    {"remote", with_record<TopCmd, cl::Remote, &RemoteArgs::from_parsed_args>},
    {"node", with_record<TopCmd, cl::Node, &NodeArgs::from_parsed_args>},
    {"install-remote", with_record<TopCmd, cl::InstallRemote, &InstallRemoteArgs::from_parsed_args>},
    {"config", with_record<TopCmd, cl::Config, &ConfigArgs::from_parsed_args>},
    {"control", with_record<TopCmd, cl::Control, &ControlArgs::from_parsed_args>},
    {"daemon", with_record<TopCmd, cl::Daemon, &DaemonArgs::from_parsed_args>},
    {"up", with_record<TopCmd, cl::Up, &UpArgs::from_parsed_args>},
    {"down", with_record<TopCmd, cl::Down, &DownArgs::from_parsed_args>},
    {"status", with_record<TopCmd, cl::Status, &StatusArgs::from_parsed_args>},
    {"events", with_record<TopCmd, cl::Events, &EventsArgs::from_parsed_args>},
    {"doctor", with_record<TopCmd, cl::Doctor, &DoctorArgs::from_parsed_args>},
    {"vscode", with_record<TopCmd, cl::Vscode, &VscodeArgs::from_parsed_args>},
    {"host", with_record<TopCmd, cl::Host, &HostArgs::from_parsed_args>},
    {"service", with_record<TopCmd, cl::Service, &ServiceArgs::from_parsed_args>},
    {"daemon-install-worker", with_record<TopCmd, cl::DaemonInstallWorker, &DaemonInstallWorkerArgs::from_parsed_args>},
};

}  // namespace

// `remote` takes its optional subcommand first, and only a word it knows.
RemoteArgs RemoteArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    RemoteArgs r;
    remote_options().read(f, r, [&] {
        if (args.has_subcommand() && knows_subcommand(args, remote_words)) r.command = choose_subcommand(args, remote_words);
    });
    return r;
}

NodeControlArgs NodeControlArgs::from_parsed_args(ParsedArgs& args) {
    return read_with_subcommand(node_control_options(), args, &NodeControlArgs::command, node_control_words);
}
NodeArgs NodeArgs::from_parsed_args(ParsedArgs& args) { return {choose_subcommand(args, node_words)}; }
ConfigArgs ConfigArgs::from_parsed_args(ParsedArgs& args) { return {choose_subcommand(args, config_words)}; }
ControlArgs ControlArgs::from_parsed_args(ParsedArgs& args) {
    return read_with_subcommand(control_options(), args, &ControlArgs::command, control_words);
}
DaemonArgs DaemonArgs::from_parsed_args(ParsedArgs& args) {
    return read_with_subcommand(daemon_options(), args, &DaemonArgs::command, daemon_words);
}
VscodeArgs VscodeArgs::from_parsed_args(ParsedArgs& args) { return {choose_subcommand(args, vscode_words)}; }
HostArgs HostArgs::from_parsed_args(ParsedArgs& args) {
    return read_with_subcommand(host_options(), args, &HostArgs::command, host_words);
}
ServiceArgs ServiceArgs::from_parsed_args(ParsedArgs& args) {
    return read_with_subcommand(service_options(), args, &ServiceArgs::command, service_words);
}
Cli Cli::from_parsed_args(ParsedArgs& args) { return read_with_subcommand(top_options(), args, &Cli::command, cli_words); }

const std::string& default_endpoint_text() {
    // Computed once: later changes to the environment of this process do not move it.
    static const std::string text = config::default_control_endpoint();
    return text;
}

CommandSpec build_cli_command() {
    std::vector<CommandSpec> commands;
    commands.push_back(hidden(command("proxy", proxy_options().specs(), "Internal compatibility proxy entrypoint")));
    commands.push_back(hidden(command("route", route_options().specs(), "Internal route compatibility entrypoint")));
    commands.push_back(hidden(command("reverse", reverse_options().specs(), "Internal reverse compatibility entrypoint")));
    commands.push_back(hidden(remote_command()));
    commands.push_back(node_command());
    commands.push_back(hidden(command("install-remote", install_remote_options().specs(),
                                      "Copy this executable to the target host and optionally install a daemon command")));
    commands.push_back(config_command());
    commands.push_back(control_command());
    commands.push_back(daemon_command());
    commands.push_back(command("up", up_options().specs(), "Ensure a daemon-owned proxy session"));
    commands.push_back(command("down", down_options().specs(), "Stop a daemon-owned proxy session"));
    commands.push_back(command("status", status_options().specs(), "Show daemon-owned proxy state"));
    commands.push_back(command("events", events_options().specs(), "Show daemon job events"));
    commands.push_back(command("doctor", doctor_options().specs(), "Collect daemon diagnostics"));
    commands.push_back(vscode_command());
    commands.push_back(host_command());
    commands.push_back(service_command());
    commands.push_back(hidden(command("daemon-install-worker", daemon_install_worker_options().specs(),
                                      "Internal elevated daemon install worker")));

    auto top = with_subcommands(command(std::string(common::program_name), top_options().specs(), std::string(program_about)),
                                std::move(commands));
    top.version = std::string(common::version);
    complete_spec(top);
    return top;
}

}  // namespace kestovarn::cli
