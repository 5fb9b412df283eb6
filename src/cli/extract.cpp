// Extraction of every record and subcommand set, field by field in reading order.
#include "cli/args.hpp"

namespace kestovarn::cli {

namespace {

// One reader per option group; the ids are the option rows of the group
// (definitions.cpp).
void read_ssh_access(Fields& f, config::SshAccess& r, std::string_view port_id = "port") {
    r.ssh_args = f.texts("ssh_args");
    r.user = f.opt_text("user");
    r.port = f.opt_port(port_id);
    r.identity = f.paths("identity");
    r.config = f.opt_path("config");
    r.known_hosts = f.opt_path("known_hosts");
    r.accept_new = f.flag("accept_new");
    r.insecure_ignore_host_key = f.flag("insecure_ignore_host_key");
    r.jump = f.texts("jump");
}

void read_remote_program(Fields& f, config::RemoteProgram& r) {
    r.remote_path = f.opt_text("remote_path");
    r.remote_bin = f.opt_path("remote_bin");
    r.deploy = f.word<DeployPolicy>("deploy");
    r.remote_os = f.word<RemotePlatform>("remote_os");
}

void read_route_timing(Fields& f, config::RouteTimingChoice& r) {
    r.reconnect_delay_secs = f.opt_u64("reconnect_delay_secs");
    r.reconnect_max_delay_secs = f.opt_u64("reconnect_max_delay_secs");
    r.connect_timeout_secs = f.opt_u64("connect_timeout_secs");
}

void read_quic_choice(Fields& f, config::QuicTuningChoice& r) {
    r.quic_max_bidi_streams = f.opt_u32("quic_max_bidi_streams");
    r.quic_stream_receive_window = f.opt_u32("quic_stream_receive_window");
    r.quic_receive_window = f.opt_u32("quic_receive_window");
    r.quic_keep_alive_interval_secs = f.opt_u64("quic_keep_alive_interval_secs");
    r.quic_idle_timeout_secs = f.opt_u64("quic_idle_timeout_secs");
}

// The settled groups: the options of these commands all have defaults.
void read_route_tuning(Fields& f, config::RouteTuning& r) {
    config::RouteTimingChoice given;
    read_route_timing(f, given);
    r.route_tuning() = given.route_tuning_over(r);
    r.no_reconnect = f.flag("no_reconnect");
}

void read_quic_tuning(Fields& f, config::QuicTuning& r) {
    config::QuicTuningChoice given;
    read_quic_choice(f, given);
    r.set_quic_options(given.quic_options_over(r.quic_options()));
}

// The remote target group of the peer commands, install-remote and host.
void read_remote_target(Fields& f, config::RemoteTargetArgs& r) {
    read_ssh_access(f, r);
    r.remote_path = f.opt_text("remote_path");
    r.remote_bin = f.opt_path("remote_bin");
    r.remote_os = f.word<RemotePlatform>("remote_os");
    r.remote_token = f.opt_text("remote_token");
    r.remote_tcp = f.socket_addr("remote_tcp");
    r.remote_control = f.socket_addr("remote_control");
}

// `--remote-transport` to `--egress-proxy` of `proxy` and forward routes.
void read_peer_transport(Fields& f, config::TargetSettings& r) {
    r.remote_transport = f.word<TransportMode>("remote_transport");
    r.remote_tcp = f.socket_addr("remote_tcp");
    r.remote_control = f.socket_addr("remote_control");
    r.remote_quic = f.opt_socket_addr("remote_quic");
    r.allow_plain_tcp = f.flag("allow_plain_tcp");
    r.remote_tls = f.opt_socket_addr("remote_tls");
    r.remote_ca = f.opt_path("remote_ca");
    r.remote_name = f.text("remote_name");
    r.remote_client_cert = f.opt_path("remote_client_cert");
    r.remote_client_key = f.opt_path("remote_client_key");
    r.remote_token = f.opt_text("remote_token");
    r.egress_proxy = f.opt_text("egress_proxy");
}

// The settings of `proxy` and forward routes: target to `--ssh-session-pool-size`.
void read_forward_settings(Fields& f, config::TargetSettings& r) {
    r.target = f.text("target");
    r.listen = f.socket_addr("listen");
    r.tcp_target = f.opt_tcp_target("tcp_target");
    read_ssh_access(f, r);
    read_remote_program(f, r);
    read_peer_transport(f, r);
    read_route_tuning(f, r);
    read_quic_tuning(f, r);
    r.transport_pool_size = f.count("transport_pool_size");
    r.ssh_session_pool_size = f.opt_count("ssh_session_pool_size");
}

// The fields of `reverse` and reverse routes.
void read_reverse_task(Fields& f, records::ReverseTaskArgs& r) {
    r.target = f.text("target");
    r.remote_listen = f.socket_addr("remote_listen");
    r.tcp_target = f.opt_tcp_target("tcp_target");
    read_ssh_access(f, r);
    read_remote_program(f, r);
    r.egress_proxy = f.opt_text("egress_proxy");
    read_route_tuning(f, r);
}

}  // namespace

ProxyArgs proxy_args_from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    ProxyArgs r;
    read_forward_settings(f, r);
    r.ssh_command = f.opt_text("ssh_command");
    r.control_listen = f.opt_socket_addr("control_listen");
    return r;
}

RouteArgs route_args_from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    RouteArgs r;
    r.target = f.text("target");
    r.direction = f.word<RouteDirection>("direction");
    r.connect_mode = f.word<ConnectMode>("connect_mode");
    r.listen_port = f.port("port");
    r.bind = f.ip_addr("bind");
    r.tcp_target = f.opt_tcp_target("tcp_target");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    read_ssh_access(f, r, "ssh_port");
    read_remote_program(f, r);
    r.remote_transport = f.word<TransportMode>("remote_transport");
    r.remote_tcp = f.opt_socket_addr("remote_tcp");
    r.remote_control = f.opt_socket_addr("remote_control");
    r.remote_quic = f.opt_socket_addr("remote_quic");
    r.remote_tls = f.opt_socket_addr("remote_tls");
    r.remote_ca = f.opt_path("remote_ca");
    r.remote_name = f.text("remote_name");
    r.remote_token = f.opt_text("remote_token");
    r.egress_proxy = f.opt_text("egress_proxy");
    read_route_timing(f, r);
    read_quic_choice(f, r);
    r.transport_pool_size = f.opt_count("transport_pool_size");
    r.workload_hint = f.opt_word<WorkloadHint>("workload_hint");
    r.ssh_session_pool_size = f.opt_count("ssh_session_pool_size");
    r.no_reconnect = f.flag("no_reconnect");
    r.local_peer = f.opt_socket_addr("local_peer");
    r.allow_plain_tcp = f.flag("allow_plain_tcp");
    r.id = f.opt_text("id");
    r.volatile_ = f.flag("volatile");
    r.dry_run = f.flag("dry_run");
    r.explain = f.flag("explain");
    r.json = f.flag("json");
    return r;
}

PeerBootstrapArgs peer_bootstrap_args_from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    PeerBootstrapArgs r;
    r.target = f.text("target");
    r.alias = f.opt_text("alias");
    r.force = f.flag("force");
    read_remote_target(f, r);
    return r;
}

ReverseArgs ReverseArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    ReverseArgs r;
    read_reverse_task(f, r);
    r.transport_pool_size = f.count("transport_pool_size");
    return r;
}

namespace {

RemoteCommand read_admin(ParsedArgs& args) {
    Fields f(args);
    return remote_cmd::Admin{f.opt_text("json")};
}

constexpr SubcommandWord<RemoteCommand> remote_words[] = {{"admin", read_admin}};

}  // namespace

RemoteArgs RemoteArgs::from_parsed_args(ParsedArgs& args) {
    RemoteArgs r;
    if (args.has_subcommand() && knows_subcommand(args, remote_words)) r.command = choose_subcommand(args, remote_words);
    Fields f(args);
    r.stdio = f.flag("stdio");
    r.reverse_socks = f.opt_socket_addr("reverse_socks");
    r.tcp_listen = f.opt_socket_addr("tcp_listen");
    r.token = f.opt_text("token");
    return r;
}

namespace {

// A route of `node control` and `host`: the route's record, then its id and volatile flag.
template <class R, class Record>
R read_node_route(ParsedArgs& args, void (*read_record)(Fields&, Record&)) {
    Fields f(args);
    R r;
    read_record(f, r);
    r.id = f.opt_text("id");
    r.volatile_ = f.flag("volatile");
    return r;
}

}  // namespace

NodeForwardArgs NodeForwardArgs::from_parsed_args(ParsedArgs& args) {
    return read_node_route<NodeForwardArgs, config::TargetSettings>(args, read_forward_settings);
}

NodeReverseArgs NodeReverseArgs::from_parsed_args(ParsedArgs& args) {
    return read_node_route<NodeReverseArgs, records::ReverseTaskArgs>(args, read_reverse_task);
}

NodeDaemonArgs NodeDaemonArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    NodeDaemonArgs r;
    r.control = f.text("control");
    r.transport = f.opt_socket_addr("transport");
    r.token = f.opt_text("token");
    r.tls_transport = f.opt_socket_addr("tls_transport");
    r.quic_transport = f.opt_socket_addr("quic_transport");
    read_quic_choice(f, r);
    r.tls_cert = f.opt_path("tls_cert");
    r.tls_key = f.opt_path("tls_key");
    r.tls_client_ca = f.opt_path("tls_client_ca");
    r.name = f.opt_text("name");
    r.report_to = f.texts("report_to");
    r.report_interval_secs = f.u64("report_interval_secs");
    r.routes_path = f.opt_path("routes_path");
    r.no_route_autostart = f.flag("no_route_autostart");
    return r;
}

namespace {

// Readers of the one-field variants: the field is the level's only value.
template <class V, class A>
V with_id(ParsedArgs& args) {
    return A{Fields(args).text("id")};
}
template <class V, class A>
V with_profile(ParsedArgs& args) {
    return A{Fields(args).text("profile")};
}
template <class V, class A, auto Read>
V with_record(ParsedArgs& args) {
    return A{Read(args)};
}

namespace nc = node_control_cmd;
using NodeCtlCmd = NodeControlCommand;

NodeCtlCmd read_node_ensure(ParsedArgs& args) { return nc::NodeEnsure{Fields(args).word<DaemonScope>("scope")}; }
NodeCtlCmd read_peer_forget(ParsedArgs& args) { return nc::PeerForget{Fields(args).text("alias")}; }
NodeCtlCmd read_send(ParsedArgs& args) { return nc::Send{Fields(args).text("json")}; }

constexpr SubcommandWord<NodeCtlCmd> node_control_words[] = {
    {"status", unit_variant<NodeCtlCmd, nc::Status>},
    {"descriptor", unit_variant<NodeCtlCmd, nc::Descriptor>},
    {"shutdown", unit_variant<NodeCtlCmd, nc::Shutdown>},
    {"nodes", unit_variant<NodeCtlCmd, nc::Nodes>},
    {"jobs", unit_variant<NodeCtlCmd, nc::Jobs>},
    {"node-ensure", read_node_ensure},
    {"node-start", with_id<NodeCtlCmd, nc::NodeStart>},
    {"node-stop", with_id<NodeCtlCmd, nc::NodeStop>},
    {"node-restart", with_id<NodeCtlCmd, nc::NodeRestart>},
    {"connect", with_profile<NodeCtlCmd, nc::Connect>},
    {"disconnect", with_profile<NodeCtlCmd, nc::Disconnect>},
    {"forward", with_record<NodeCtlCmd, nc::Forward, &NodeForwardArgs::from_parsed_args>},
    {"reverse", with_record<NodeCtlCmd, nc::Reverse, &NodeReverseArgs::from_parsed_args>},
    {"route-plan", with_record<NodeCtlCmd, nc::RoutePlan, route_args_from_parsed_args>},
    {"stop-route", with_id<NodeCtlCmd, nc::StopRoute>},
    {"restart-route", with_id<NodeCtlCmd, nc::RestartRoute>},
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
    {"peer-forget", read_peer_forget},
    {"links", unit_variant<NodeCtlCmd, nc::Links>},
    {"send", read_send},
};

constexpr SubcommandWord<NodeCommand> node_words[] = {
    {"daemon", with_record<NodeCommand, node_cmd::Daemon, &NodeDaemonArgs::from_parsed_args>},
    {"control", with_record<NodeCommand, node_cmd::Control, &NodeControlArgs::from_parsed_args>},
};

}  // namespace

NodeControlArgs NodeControlArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    NodeControlArgs r;
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    r.command = choose_subcommand(args, node_control_words);
    return r;
}

NodeArgs NodeArgs::from_parsed_args(ParsedArgs& args) { return {choose_subcommand(args, node_words)}; }

InstallRemoteArgs InstallRemoteArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    InstallRemoteArgs r;
    r.target = f.text("target");
    read_remote_target(f, r);
    r.ssh_command = f.opt_text("ssh_command");
    r.local_node_id = f.opt_text("local_node_id");
    r.local_node_name = f.opt_text("local_node_name");
    r.local_control_endpoint = f.opt_text("local_control_endpoint");
    r.local_transport = f.opt_socket_addr("local_transport");
    r.remote_node_id = f.opt_text("remote_node_id");
    r.remote_node_name = f.opt_text("remote_node_name");
    r.remote_tls_transport = f.opt_socket_addr("remote_tls_transport");
    r.remote_quic_transport = f.opt_socket_addr("remote_quic_transport");
    r.remote_tls_cert = f.opt_text("remote_tls_cert");
    r.remote_tls_key = f.opt_text("remote_tls_key");
    r.remote_tls_client_ca = f.opt_text("remote_tls_client_ca");
    r.persist = f.word<PersistMode>("persist");
    return r;
}

namespace {

config::ConfigImportDescriptorArgs read_import_descriptor(Fields& f) {
    config::ConfigImportDescriptorArgs r;
    r.alias = f.text("alias");
    r.path = f.text("path");
    r.target = f.opt_text("target");
    r.token = f.opt_text("token");
    r.trust = f.text("trust");
    return r;
}

config::ConfigProfileSetArgs read_profile_set(Fields& f) {
    config::ConfigProfileSetArgs r;
    r.name = f.text("name");
    r.target = f.opt_text("target");
    r.user = f.opt_text("user");
    r.port = f.opt_port("port");
    r.identity = f.paths("identity");
    r.ssh_config = f.opt_path("ssh_config");
    r.known_hosts = f.opt_path("known_hosts");
    r.accept_new = f.flag("accept_new");
    r.no_accept_new = f.flag("no_accept_new");
    r.insecure_ignore_host_key = f.flag("insecure_ignore_host_key");
    r.no_insecure_ignore_host_key = f.flag("no_insecure_ignore_host_key");
    r.jump = f.texts("jump");
    r.listen = f.opt_socket_addr("listen");
    r.tcp_target = f.opt_tcp_target("tcp_target");
    r.remote_transport = f.opt_text("remote_transport");
    r.remote_tcp = f.opt_socket_addr("remote_tcp");
    r.remote_control = f.opt_socket_addr("remote_control");
    r.remote_quic = f.opt_socket_addr("remote_quic");
    r.remote_tls = f.opt_socket_addr("remote_tls");
    r.remote_ca = f.opt_path("remote_ca");
    r.remote_name = f.opt_text("remote_name");
    r.remote_client_cert = f.opt_path("remote_client_cert");
    r.remote_client_key = f.opt_path("remote_client_key");
    r.remote_token = f.opt_text("remote_token");
    r.egress_proxy = f.opt_text("egress_proxy");
    r.allow_plain_tcp = f.flag("allow_plain_tcp");
    r.no_allow_plain_tcp = f.flag("no_allow_plain_tcp");
    r.transport_pool_size = f.opt_count("transport_pool_size");
    r.workload_hint = f.opt_word<WorkloadHint>("workload_hint");
    r.ssh_session_pool_size = f.opt_count("ssh_session_pool_size");
    read_quic_choice(f, r);
    return r;
}

// The certificate sources travel as texts: the config command expands "~/" in them.
std::optional<std::string> path_text(Fields& f, std::string_view id) {
    auto p = f.opt_path(id);
    if (!p) return std::nullopt;
    return p->string();
}

config::ConfigCertImportArgs read_cert_import(Fields& f) {
    config::ConfigCertImportArgs r;
    r.name = f.text("name");
    r.profile = f.opt_text("profile");
    r.daemon = f.flag("daemon");
    r.remote_ca = path_text(f, "remote_ca");
    r.client_cert = path_text(f, "client_cert");
    r.client_key = path_text(f, "client_key");
    r.tls_cert = path_text(f, "tls_cert");
    r.tls_key = path_text(f, "tls_key");
    r.tls_client_ca = path_text(f, "tls_client_ca");
    r.overwrite = f.flag("overwrite");
    return r;
}

using ConfigCmd = config::ConfigCommand;

// A config variant read by `Read` from the word's own level.
template <auto Read>
ConfigCmd config_record(ParsedArgs& args) {
    Fields f(args);
    return Read(f);
}

ConfigCmd read_init(ParsedArgs& args) { return config::ConfigInit{Fields(args).flag("force")}; }
ConfigCmd read_profile_remove(ParsedArgs& args) { return config::ConfigProfileRemove{Fields(args).text("name")}; }
ConfigCmd read_token(ParsedArgs& args) { return config::ConfigToken{Fields(args).flag("rotate")}; }

constexpr SubcommandWord<ConfigCmd> config_words[] = {
    {"path", unit_variant<ConfigCmd, config::ConfigPath>},
    {"sample", unit_variant<ConfigCmd, config::ConfigSample>},
    {"init", read_init},
    {"show", unit_variant<ConfigCmd, config::ConfigShow>},
    {"inspect", unit_variant<ConfigCmd, config::ConfigInspect>},
    {"export-descriptor", unit_variant<ConfigCmd, config::ConfigExportDescriptor>},
    {"import-descriptor", config_record<read_import_descriptor>},
    {"profiles", unit_variant<ConfigCmd, config::ConfigProfiles>},
    {"peers", unit_variant<ConfigCmd, config::ConfigPeers>},
    {"profile-set", config_record<read_profile_set>},
    {"profile-remove", read_profile_remove},
    {"token", read_token},
    {"cert-import", config_record<read_cert_import>},
};

using ControlCmd = ControlCommand;
constexpr SubcommandWord<ControlCmd> control_words[] = {
    {"status", unit_variant<ControlCmd, control_cmd::Status>},
    {"shutdown", unit_variant<ControlCmd, control_cmd::Shutdown>},
    {"connect", with_profile<ControlCmd, control_cmd::Connect>},
    {"disconnect", with_profile<ControlCmd, control_cmd::Disconnect>},
};

using DaemonCmd = DaemonCommand;
DaemonCmd read_install(ParsedArgs& args) {
    Fields f(args);
    daemon_cmd::Install r;
    r.elevate = f.flag("elevate");
    r.no_copy = f.flag("no_copy");
    return r;
}
DaemonCmd read_update(ParsedArgs& args) { return daemon_cmd::Update{Fields(args).opt_path("source")}; }

constexpr SubcommandWord<DaemonCmd> daemon_words[] = {
    {"install", read_install},
    {"uninstall", unit_variant<DaemonCmd, daemon_cmd::Uninstall>},
    {"start", unit_variant<DaemonCmd, daemon_cmd::Start>},
    {"stop", unit_variant<DaemonCmd, daemon_cmd::Stop>},
    {"status", unit_variant<DaemonCmd, daemon_cmd::Status>},
    {"update", read_update},
    {"serve", with_record<DaemonCmd, daemon_cmd::Serve, &NodeDaemonArgs::from_parsed_args>},
};

}  // namespace

ConfigArgs ConfigArgs::from_parsed_args(ParsedArgs& args) { return {choose_subcommand(args, config_words)}; }

ControlArgs ControlArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    ControlArgs r;
    r.addr = f.socket_addr("addr");
    r.endpoint = f.opt_text("endpoint");
    r.command = choose_subcommand(args, control_words);
    return r;
}

DaemonArgs DaemonArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    DaemonArgs r;
    r.scope = f.word<DaemonCommandScope>("scope");
    r.json = f.flag("json");
    r.command = choose_subcommand(args, daemon_words);
    return r;
}

namespace {

// The remote-settings switches of `up` and `vscode up`, in reading order.
template <class R>
void read_settings_switches(Fields& f, R& r) {
    r.no_remote_machine_settings = f.flag("no_remote_machine_settings");
    r.no_terminal_env = f.flag("no_terminal_env");
    r.no_server_env = f.flag("no_server_env");
    r.no_git = f.flag("no_git");
    r.no_git_global = f.flag("no_git_global");
    r.no_git_workspace = f.flag("no_git_workspace");
    r.no_git_force_override = f.flag("no_git_force_override");
    r.no_remote_status_file = f.flag("no_remote_status_file");
    r.no_verify_remote_port = f.flag("no_verify_remote_port");
}

template <class R>
void read_remote_listener(Fields& f, R& r) {
    r.remote_bind = f.ip_addr("remote_bind");
    r.remote_port = f.port("remote_port");
    r.no_remote_auto_pick = f.flag("no_remote_auto_pick");
    r.remote_port_range_size = f.u16("remote_port_range_size");
    r.connect_mode = f.word<ConnectMode>("connect_mode");
}

template <class R>
void read_resolved_ssh(Fields& f, R& r) {
    r.ssh_host_name = f.opt_text("ssh_host_name");
    r.ssh_user = f.opt_text("ssh_user");
    r.ssh_port = f.opt_port("ssh_port");
    r.ssh_identity = f.paths("ssh_identity");
    r.ssh_config = f.opt_path("ssh_config");
    r.ssh_known_hosts = f.opt_path("ssh_known_hosts");
    r.ssh_jump = f.texts("ssh_jump");
    r.ssh_accept_new = f.flag("ssh_accept_new");
    r.workspace_paths = f.texts("workspace_paths");
    r.server_dir = f.text("server_dir");
    r.no_proxy = f.text("no_proxy");
    r.proxy_support = f.text("proxy_support");
}

}  // namespace

UpArgs UpArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    UpArgs r;
    r.target = f.text("target");
    r.local_proxy = f.text("local_proxy");
    r.workspace = f.opt_text("workspace");
    read_remote_listener(f, r);
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.id = f.opt_text("id");
    read_resolved_ssh(f, r);
    read_settings_switches(f, r);
    r.volatile_ = f.flag("volatile");
    r.json = f.flag("json");
    return r;
}

VscodeUpArgs VscodeUpArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    VscodeUpArgs r;
    r.target = f.text("target");
    r.workspace = f.text("workspace");
    r.local_proxy = f.text("local_proxy");
    read_remote_listener(f, r);
    read_resolved_ssh(f, r);
    read_settings_switches(f, r);
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    return r;
}

DownArgs DownArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    DownArgs r;
    r.target = f.opt_text("target");
    r.workspace = f.opt_text("workspace");
    r.route_id = f.opt_text("route_id");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    return r;
}

StatusArgs StatusArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    StatusArgs r;
    r.target = f.opt_text("target");
    r.workspace = f.opt_text("workspace");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    return r;
}

EventsArgs EventsArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    EventsArgs r;
    r.job = f.opt_text("job");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    return r;
}

DoctorArgs DoctorArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    DoctorArgs r;
    r.target = f.opt_text("target");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    r.report = f.flag("report");
    return r;
}

VscodeStatusArgs VscodeStatusArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    VscodeStatusArgs r;
    r.workspace = f.opt_text("workspace");
    r.target = f.opt_text("target");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    return r;
}

VscodeApplySettingsArgs VscodeApplySettingsArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    VscodeApplySettingsArgs r;
    r.target = f.text("target");
    r.workspace = f.text("workspace");
    r.proxy_url = f.text("proxy_url");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    return r;
}

VscodeDiagnoseArgs VscodeDiagnoseArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    VscodeDiagnoseArgs r;
    r.workspace = f.opt_text("workspace");
    r.endpoint = f.text("endpoint");
    r.token = f.opt_text("token");
    r.json = f.flag("json");
    r.report = f.flag("report");
    return r;
}

HostExecArgs HostExecArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    HostExecArgs r;
    r.stdin_ = f.flag("stdin");
    r.label = f.text("label");
    r.timeout_secs = f.u64("timeout_secs");
    r.json = f.flag("json");
    return r;
}

namespace {

using VscodeCmd = VscodeCommand;
constexpr SubcommandWord<VscodeCmd> vscode_words[] = {
    {"up", with_record<VscodeCmd, vscode_cmd::Up, &VscodeUpArgs::from_parsed_args>},
    {"status", with_record<VscodeCmd, vscode_cmd::Status, &VscodeStatusArgs::from_parsed_args>},
    {"apply-settings", with_record<VscodeCmd, vscode_cmd::ApplySettings, &VscodeApplySettingsArgs::from_parsed_args>},
    {"diagnose", with_record<VscodeCmd, vscode_cmd::Diagnose, &VscodeDiagnoseArgs::from_parsed_args>},
};

namespace hc = host_cmd;
using HostCmd = HostCommand;
HostCmd read_logs(ParsedArgs& args) { return hc::Logs{Fields(args).count("lines")}; }

constexpr SubcommandWord<HostCmd> host_words[] = {
    {"status", unit_variant<HostCmd, hc::Status>},
    {"node-status", unit_variant<HostCmd, hc::NodeStatus>},
    {"node-descriptor", unit_variant<HostCmd, hc::NodeDescriptor>},
    {"node-links", unit_variant<HostCmd, hc::NodeLinks>},
    {"node-forward", with_record<HostCmd, hc::NodeForward, &NodeForwardArgs::from_parsed_args>},
    {"node-reverse", with_record<HostCmd, hc::NodeReverse, &NodeReverseArgs::from_parsed_args>},
    {"node-stop-route", with_id<HostCmd, hc::NodeStopRoute>},
    {"node-restart-route", with_id<HostCmd, hc::NodeRestartRoute>},
    {"node-routes", unit_variant<HostCmd, hc::NodeRoutes>},
    {"node-connect", with_profile<HostCmd, hc::NodeConnect>},
    {"node-disconnect", with_profile<HostCmd, hc::NodeDisconnect>},
    {"exec", with_record<HostCmd, hc::Exec, &HostExecArgs::from_parsed_args>},
    {"start", unit_variant<HostCmd, hc::Start>},
    {"stop", unit_variant<HostCmd, hc::Stop>},
    {"restart", unit_variant<HostCmd, hc::Restart>},
    {"logs", read_logs},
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

}  // namespace

VscodeArgs VscodeArgs::from_parsed_args(ParsedArgs& args) { return {choose_subcommand(args, vscode_words)}; }

HostArgs HostArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    HostArgs r;
    r.target = f.text("target");
    r.command = choose_subcommand(args, host_words);
    read_remote_target(f, r);
    r.remote_tls_transport = f.opt_socket_addr("remote_tls_transport");
    r.remote_quic_transport = f.opt_socket_addr("remote_quic_transport");
    r.remote_tls_cert = f.opt_text("remote_tls_cert");
    r.remote_tls_key = f.opt_text("remote_tls_key");
    r.remote_tls_client_ca = f.opt_text("remote_tls_client_ca");
    r.persist = f.word<PersistMode>("persist");
    return r;
}

ServiceArgs ServiceArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    ServiceArgs r;
    r.scope = f.word<ServiceScope>("scope");
    r.control = f.opt_text("control");
    r.transport = f.opt_socket_addr("transport");
    r.no_transport = f.flag("no_transport");
    r.token = f.opt_text("token");
    r.tls_transport = f.opt_socket_addr("tls_transport");
    r.quic_transport = f.opt_socket_addr("quic_transport");
    r.tls_cert = f.opt_path("tls_cert");
    r.tls_key = f.opt_path("tls_key");
    r.tls_client_ca = f.opt_path("tls_client_ca");
    r.report_to = f.texts("report_to");
    r.install_dir = f.opt_path("install_dir");
    r.no_copy = f.flag("no_copy");
    r.json = f.flag("json");
    r.elevate = f.flag("elevate");
    r.command = choose_subcommand(args, service_words);
    return r;
}

DaemonInstallWorkerArgs DaemonInstallWorkerArgs::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    DaemonInstallWorkerArgs r;
    r.scope = f.word<DaemonCommandScope>("scope");
    r.json = f.flag("json");
    r.install_log = f.path("install_log");
    r.no_copy = f.flag("no_copy");
    return r;
}

namespace {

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

Cli Cli::from_parsed_args(ParsedArgs& args) {
    Fields f(args);
    Cli r;
    r.log = f.text("log");
    r.command = choose_subcommand(args, cli_words);
    return r;
}

}  // namespace kestovarn::cli
