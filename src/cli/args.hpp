// The command value tree: `Cli` with one `CliCommand` variant and, below it, every
// argument record and subcommand set of the command line. Each record is read by its
// option table (definitions.cpp), whose rows name the field each value goes to
// (`from_parsed_args`). Values arrive typed from the parser; reading checks nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/enums.hpp"
#include "cli/fields.hpp"
#include "config/commands.hpp"
#include "config/resolve.hpp"
#include "daemon/daemon_args.hpp"
#include "records/peer_bootstrap_args.hpp"
#include "records/proxy_args.hpp"
#include "records/reverse_task_args.hpp"
#include "records/route_args.hpp"

namespace kestovarn::cli {

using Path = std::filesystem::path;

// ---- records shared with the daemon and stored routes ------------------------------

using records::PeerBootstrapArgs;
using records::ProxyArgs;
using records::RouteArgs;

// Turns parsed options into a tree of plain values: `Cli` holds one CliCommand alternative, that
// wraps an argument record, and some records hold a further variant for their own subcommands.
// Records defined here are built by their static `from_parsed_args`; the three shared ones come
// from another namespace, so free functions build them. Subcommands without arguments are empty
// structs, and the variant's active type alone carries the choice. Members are held by value, so a
// record must be complete before its wrapper, and the wrapper before its variant.
ProxyArgs proxy_args_from_parsed_args(ParsedArgs& args);
RouteArgs route_args_from_parsed_args(ParsedArgs& args);
PeerBootstrapArgs peer_bootstrap_args_from_parsed_args(ParsedArgs& args);

// ---- records of the command line only ----------------------------------------------

// `reverse`: the reverse route's own record plus the pool size it reads and ignores.
struct ReverseArgs : records::ReverseTaskArgs {
    // Kept out of the base, so passing this record on as a records::ReverseTaskArgs leaves the
    // pool size behind.
    std::size_t transport_pool_size = 0;

    static ReverseArgs from_parsed_args(ParsedArgs& args);
};

namespace remote_cmd {
struct Admin {
    // An empty optional means no JSON was given, which stays distinct from a given but empty
    // string.
    std::optional<std::string> json;
};
}  // namespace remote_cmd
using RemoteCommand = std::variant<remote_cmd::Admin>;

struct RemoteArgs {
    // Optional, unlike the command of the other records that have one. RemoteCommand has a single
    // alternative, so a plain variant would already mean Admin and could not say that `remote`
    // came without a subcommand.
    std::optional<RemoteCommand> command;
    // The record can hold this flag and both addresses at once; it does not itself make them
    // exclusive.
    bool stdio = false;
    std::optional<SocketAddr> reverse_socks;
    std::optional<SocketAddr> tcp_listen;
    std::optional<std::string> token;

    static RemoteArgs from_parsed_args(ParsedArgs& args);
};

// A forward route of `node control forward`: the route's proxy arguments (the planning
// notes and the refused SSH command stay empty) plus its id and volatile flag.
struct NodeForwardArgs : records::ProxyArgs {
    std::optional<std::string> id;
    // The trailing underscore is needed because `volatile` is a C++ keyword.
    bool volatile_ = false;

    static NodeForwardArgs from_parsed_args(ParsedArgs& args);
};

// A reverse route of `node control reverse`: its task record plus id and volatile flag.
struct NodeReverseArgs : records::ReverseTaskArgs {
    // Shares its base with ReverseArgs but has no transport_pool_size, so the two records are
    // siblings and neither converts to the other.
    std::optional<std::string> id;
    bool volatile_ = false;

    static NodeReverseArgs from_parsed_args(ParsedArgs& args);
};

// `node daemon` and `daemon serve`: the daemon's own options record.
struct NodeDaemonArgs : daemon::NodeDaemonArgs {
    // Inside this struct the name NodeDaemonArgs means the struct itself, not the daemon's record
    // of the same name, so the reader returns the derived type. As no field is added here,
    // converting the result to the base loses nothing.
    static NodeDaemonArgs from_parsed_args(ParsedArgs& args);
};

namespace node_control_cmd {
// Each subcommand needs a type of its own even when it is empty. Two aliases of one struct would
// put the same type into NodeControlCommand twice, and access by type with std::get or
// std::holds_alternative would no longer compile for it.
struct Status {};
struct Descriptor {};
struct Shutdown {};
struct Nodes {};
struct Jobs {};
// Starts at user scope, while DaemonArgs starts at system scope and uses a different enum, so the
// two defaults are set separately.
struct NodeEnsure { DaemonScope scope = DaemonScope::User; };
struct NodeStart { std::string id; };
struct NodeStop { std::string id; };
struct NodeRestart { std::string id; };
struct Connect { std::string profile; };
struct Disconnect { std::string profile; };
struct Forward { NodeForwardArgs args; };
struct Reverse { NodeReverseArgs args; };
// Takes the same record as the top-level `route` command, so a field added to RouteArgs reaches
// both.
struct RoutePlan { RouteArgs args; };
struct StopRoute { std::string id; };
struct RestartRoute { std::string id; };
struct Routes {};
struct Peers {};
struct TokenRotate {};
// This and the next seven commands carry the same PeerBootstrapArgs; the wrapper type is all that
// tells a diff from an update. Code that unpacks `args` must keep track of which wrapper it came
// from. PeerForget differs and needs just the alias.
struct PeerBootstrap { PeerBootstrapArgs args; };
struct PeerEnsure { PeerBootstrapArgs args; };
struct PeerUpdate { PeerBootstrapArgs args; };
struct PeerRefresh { PeerBootstrapArgs args; };
struct PeerDiff { PeerBootstrapArgs args; };
struct PeerReconcile { PeerBootstrapArgs args; };
struct PeerCheckVersion { PeerBootstrapArgs args; };
struct PeerRotateToken { PeerBootstrapArgs args; };
struct PeerForget { std::string alias; };
struct Links {};
struct Send { std::optional<std::string> json; };
}  // namespace node_control_cmd

using NodeControlCommand = std::variant<
    node_control_cmd::Status, node_control_cmd::Descriptor, node_control_cmd::Shutdown, node_control_cmd::Nodes,
    node_control_cmd::Jobs, node_control_cmd::NodeEnsure, node_control_cmd::NodeStart, node_control_cmd::NodeStop,
    node_control_cmd::NodeRestart, node_control_cmd::Connect, node_control_cmd::Disconnect, node_control_cmd::Forward,
    node_control_cmd::Reverse, node_control_cmd::RoutePlan, node_control_cmd::StopRoute, node_control_cmd::RestartRoute,
    node_control_cmd::Routes, node_control_cmd::Peers, node_control_cmd::TokenRotate, node_control_cmd::PeerBootstrap,
    node_control_cmd::PeerEnsure, node_control_cmd::PeerUpdate, node_control_cmd::PeerRefresh, node_control_cmd::PeerDiff,
    node_control_cmd::PeerReconcile, node_control_cmd::PeerCheckVersion, node_control_cmd::PeerRotateToken,
    node_control_cmd::PeerForget, node_control_cmd::Links, node_control_cmd::Send>;

// Endpoint, token and output format sit beside the variant rather than inside it, so they are
// available whichever subcommand is active. A default-constructed record holds Status, since a
// variant starts with its first alternative; reordering NodeControlCommand would change that.
struct NodeControlArgs {
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    NodeControlCommand command;

    static NodeControlArgs from_parsed_args(ParsedArgs& args);
};

namespace node_cmd {
// Not the same as cli_cmd::Daemon: this one wraps NodeDaemonArgs, the options of the running
// daemon, while that one wraps DaemonArgs, which has a subcommand of its own. Qualify the name
// where both namespaces are in reach.
struct Daemon { NodeDaemonArgs args; };
struct Control { NodeControlArgs args; };
}  // namespace node_cmd
using NodeCommand = std::variant<node_cmd::Daemon, node_cmd::Control>;

struct NodeArgs {
    NodeCommand command;
    static NodeArgs from_parsed_args(ParsedArgs& args);
};

// The SSH-target fields are the configuration's RemoteTargetArgs, which settings
// resolution completes.
struct InstallRemoteArgs : config::RemoteTargetArgs, config::RemoteListenerArgs {
    std::optional<std::string> ssh_command;
    std::optional<std::string> local_node_id, local_node_name, local_control_endpoint;
    std::optional<SocketAddr> local_transport;
    std::optional<std::string> remote_node_id, remote_node_name;
    // Starts at None here but at Auto in HostArgs, although both records share the same two bases.
    PersistMode persist = PersistMode::None;

    static InstallRemoteArgs from_parsed_args(ParsedArgs& args);
};

// The `config` subcommands and their records are the configuration's own.
struct ConfigArgs {
    // The variant type belongs to the config namespace; this wrapper gives it a reader with the
    // same shape as the other records.
    config::ConfigCommand command;
    static ConfigArgs from_parsed_args(ParsedArgs& args);
};

namespace control_cmd {
// These repeat names from node_control_cmd but are separate types, so a visitor written for
// NodeControlCommand's structs does not accept them.
struct Status {};
struct Shutdown {};
struct Connect { std::string profile; };
struct Disconnect { std::string profile; };
}  // namespace control_cmd
using ControlCommand = std::variant<control_cmd::Status, control_cmd::Shutdown, control_cmd::Connect, control_cmd::Disconnect>;

struct ControlArgs {
    // Both ways to name the daemon can be present together: `addr` has a value in every record,
    // while `endpoint` also tells whether it was given.
    SocketAddr addr;
    std::optional<std::string> endpoint;
    ControlCommand command;

    static ControlArgs from_parsed_args(ParsedArgs& args);
};

namespace daemon_cmd {
// These two flags belong to the install subcommand alone. ServiceArgs keeps its flags of the same
// names on the record itself, beside the command.
struct Install { bool elevate = false; bool no_copy = false; };
struct Uninstall {};
struct Start {};
struct Stop {};
struct Status {};
struct Update { std::optional<Path> source; };
// Wraps the same record as node_cmd::Daemon, so both spellings of the command read their options
// through one function.
struct Serve { NodeDaemonArgs args; };
}  // namespace daemon_cmd
using DaemonCommand = std::variant<daemon_cmd::Install, daemon_cmd::Uninstall, daemon_cmd::Start, daemon_cmd::Stop,
                                   daemon_cmd::Status, daemon_cmd::Update, daemon_cmd::Serve>;

// A default-constructed record holds Install at system scope, because Install is the first
// alternative of DaemonCommand. Set `command` before acting on such a value.
struct DaemonArgs {
    DaemonCommandScope scope = DaemonCommandScope::System;
    bool json = false;
    DaemonCommand command;

    static DaemonArgs from_parsed_args(ParsedArgs& args);
};

// The fields `up` and `vscode up` share; each adds its own workspace field.
struct UpSessionArgs {
    std::string target;
    std::string local_proxy;
    // Address and port are separate fields here, unlike the SocketAddr members of RemoteArgs, so
    // code that needs a full address has to join them.
    IpAddr remote_bind;
    std::uint16_t remote_port = 0;
    // The `no_` flags are negative: false, their start value, leaves the step on, and code asks
    // for `!no_git` rather than `git`.
    bool no_remote_auto_pick = false;
    std::uint16_t remote_port_range_size = 0;
    ConnectMode connect_mode = ConnectMode::Auto;
    std::string endpoint;
    std::optional<std::string> token;
    // An unset optional is distinct from any given value, so a port of 0 is not mistaken for no
    // port. The lists below have no such state: an empty vector is all that shows that nothing was
    // given.
    std::optional<std::string> ssh_host_name;
    std::optional<std::string> ssh_user;
    std::optional<std::uint16_t> ssh_port;
    std::vector<Path> ssh_identity;
    std::optional<Path> ssh_config;
    std::optional<Path> ssh_known_hosts;
    std::vector<std::string> ssh_jump;
    bool ssh_accept_new = false;
    std::vector<std::string> workspace_paths;
    std::string server_dir;
    std::string no_proxy;
    std::string proxy_support;
    bool no_remote_machine_settings = false;
    bool no_terminal_env = false;
    bool no_server_env = false;
    bool no_git = false;
    bool no_git_global = false;
    bool no_git_workspace = false;
    bool no_git_force_override = false;
    bool no_remote_status_file = false;
    bool no_verify_remote_port = false;
    bool json = false;
};

// `up`: the workspace is optional, and the route may have its own id and stay unsaved.
struct UpArgs : UpSessionArgs {
    std::optional<std::string> workspace;
    std::optional<std::string> id;
    bool volatile_ = false;

    static UpArgs from_parsed_args(ParsedArgs& args);
};

// `vscode up`: the workspace is required.
struct VscodeUpArgs : UpSessionArgs {
    // Declared here and in UpArgs with different types, which is why the shared base lacks it. A
    // function taking an UpSessionArgs reference cannot see the workspace and must be given it
    // separately.
    std::string workspace;

    static VscodeUpArgs from_parsed_args(ParsedArgs& args);
};

// Three independent selectors, any of which may be unset, even all at once; the record does not
// demand that one be given.
struct DownArgs {
    std::optional<std::string> target, workspace, route_id;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    static DownArgs from_parsed_args(ParsedArgs& args);
};

struct StatusArgs {
    std::optional<std::string> target, workspace;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    static StatusArgs from_parsed_args(ParsedArgs& args);
};

// An unset `job` means that no single job was named.
struct EventsArgs {
    std::optional<std::string> job;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    static EventsArgs from_parsed_args(ParsedArgs& args);
};

struct DoctorArgs {
    std::optional<std::string> target;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    bool report = false;
    static DoctorArgs from_parsed_args(ParsedArgs& args);
};

// Holds the same fields as StatusArgs, but with `workspace` before `target`. Positional
// initialization copied from one to the other would compile and swap the two silently, so assign
// them by name.
struct VscodeStatusArgs {
    std::optional<std::string> workspace, target;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    static VscodeStatusArgs from_parsed_args(ParsedArgs& args);
};

// The first four fields are plain strings of one type, so nothing but their order separates them
// in a braced initializer. They have no unset state either: an empty string looks the same whether
// given or never filled in.
struct VscodeApplySettingsArgs {
    std::string target, workspace, proxy_url, endpoint;
    std::optional<std::string> token;
    bool json = false;
    static VscodeApplySettingsArgs from_parsed_args(ParsedArgs& args);
};

// Mirrors DoctorArgs, with a workspace in place of the target; `json` and `report` are independent
// flags in both.
struct VscodeDiagnoseArgs {
    std::optional<std::string> workspace;
    std::string endpoint;
    std::optional<std::string> token;
    bool json = false;
    bool report = false;
    static VscodeDiagnoseArgs from_parsed_args(ParsedArgs& args);
};

namespace vscode_cmd {
struct Up { VscodeUpArgs args; };
struct Status { VscodeStatusArgs args; };
struct ApplySettings { VscodeApplySettingsArgs args; };
struct Diagnose { VscodeDiagnoseArgs args; };
}  // namespace vscode_cmd
using VscodeCommand = std::variant<vscode_cmd::Up, vscode_cmd::Status, vscode_cmd::ApplySettings, vscode_cmd::Diagnose>;

// Has no options of its own, and a default-constructed value holds Up, the first alternative.
struct VscodeArgs {
    VscodeCommand command;
    static VscodeArgs from_parsed_args(ParsedArgs& args);
};

struct HostExecArgs {
    // Has an underscore because `stdin` may be a macro from <cstdio>, which would replace a plain
    // member name.
    bool stdin_ = false;
    std::string label;
    std::uint64_t timeout_secs = 0;
    bool json = false;
    static HostExecArgs from_parsed_args(ParsedArgs& args);
};

namespace host_cmd {
struct Status {};
struct NodeStatus {};
struct NodeDescriptor {};
struct NodeLinks {};
// Reuses the route records of `node control`, so a change to NodeForwardArgs or NodeReverseArgs
// alters both command sets.
struct NodeForward { NodeForwardArgs args; };
struct NodeReverse { NodeReverseArgs args; };
struct NodeStopRoute { std::string id; };
struct NodeRestartRoute { std::string id; };
struct NodeRoutes {};
struct NodeConnect { std::string profile; };
struct NodeDisconnect { std::string profile; };
struct Exec { HostExecArgs args; };
struct Start {};
struct Stop {};
struct Restart {};
struct Logs { std::size_t lines = 0; };
struct Clean {};
struct Doctor {};
}  // namespace host_cmd
using HostCommand =
    std::variant<host_cmd::Status, host_cmd::NodeStatus, host_cmd::NodeDescriptor, host_cmd::NodeLinks,
                 host_cmd::NodeForward, host_cmd::NodeReverse, host_cmd::NodeStopRoute, host_cmd::NodeRestartRoute,
                 host_cmd::NodeRoutes, host_cmd::NodeConnect, host_cmd::NodeDisconnect, host_cmd::Exec, host_cmd::Start,
                 host_cmd::Stop, host_cmd::Restart, host_cmd::Logs, host_cmd::Clean, host_cmd::Doctor>;

// The remote target and listener fields are the configuration's records.
struct HostArgs : config::RemoteTargetArgs, config::RemoteListenerArgs {
    // The first alternative, Status, is the start value.
    HostCommand command;
    PersistMode persist = PersistMode::Auto;

    static HostArgs from_parsed_args(ParsedArgs& args);
};

namespace service_cmd {
struct Print {};
struct Ensure {};
struct Install {};
struct Uninstall {};
struct Start {};
struct Stop {};
struct Status {};
}  // namespace service_cmd
using ServiceCommand = std::variant<service_cmd::Print, service_cmd::Ensure, service_cmd::Install, service_cmd::Uninstall,
                                    service_cmd::Start, service_cmd::Stop, service_cmd::Status>;

struct ServiceArgs {
    ServiceScope scope = ServiceScope::Auto;
    std::optional<std::string> control;
    // Together with the flag below this gives three cases: an address was given, the transport was
    // switched off, or neither was said. The record can also hold an address with the flag set.
    std::optional<SocketAddr> transport;
    bool no_transport = false;
    std::optional<std::string> token;
    std::optional<SocketAddr> tls_transport, quic_transport;
    // Each path is optional by itself; a certificate can be held here without its key.
    std::optional<Path> tls_cert, tls_key, tls_client_ca;
    std::vector<std::string> report_to;
    std::optional<Path> install_dir;
    bool no_copy = false;
    bool json = false;
    bool elevate = false;
    ServiceCommand command;

    static ServiceArgs from_parsed_args(ParsedArgs& args);
};

// A top-level command with no DaemonArgs above it, so it carries its own scope and JSON flag.
// Unlike daemon_cmd::Install it has no `elevate`, and its log path is a plain Path with no unset
// state.
struct DaemonInstallWorkerArgs {
    DaemonCommandScope scope = DaemonCommandScope::System;
    bool json = false;
    Path install_log;
    bool no_copy = false;
    static DaemonInstallWorkerArgs from_parsed_args(ParsedArgs& args);
};

namespace cli_cmd {
// A new command needs a wrapper here, an alternative in CliCommand and a word in cli_command_words
// at the same position. For example, InstallRemote has variant index 5 and its word is entry 5,
// counting from 0. Nothing in this header checks that the two lists agree, so inserting into just
// one shifts every later word.
struct Proxy { ProxyArgs args; };
struct Route { RouteArgs args; };
struct Reverse { ReverseArgs args; };
struct Remote { RemoteArgs args; };
struct Node { NodeArgs args; };
struct InstallRemote { InstallRemoteArgs args; };
struct Config { ConfigArgs args; };
struct Control { ControlArgs args; };
struct Daemon { DaemonArgs args; };
struct Up { UpArgs args; };
struct Down { DownArgs args; };
struct Status { StatusArgs args; };
struct Events { EventsArgs args; };
struct Doctor { DoctorArgs args; };
struct Vscode { VscodeArgs args; };
struct Host { HostArgs args; };
struct Service { ServiceArgs args; };
struct DaemonInstallWorker { DaemonInstallWorkerArgs args; };
}  // namespace cli_cmd

using CliCommand =
    std::variant<cli_cmd::Proxy, cli_cmd::Route, cli_cmd::Reverse, cli_cmd::Remote, cli_cmd::Node, cli_cmd::InstallRemote,
                 cli_cmd::Config, cli_cmd::Control, cli_cmd::Daemon, cli_cmd::Up, cli_cmd::Down, cli_cmd::Status,
                 cli_cmd::Events, cli_cmd::Doctor, cli_cmd::Vscode, cli_cmd::Host, cli_cmd::Service,
                 cli_cmd::DaemonInstallWorker>;

// The words of CliCommand, in variant order.
constexpr std::string_view cli_command_words[] = {
    "proxy", "route", "reverse", "remote", "node", "install-remote", "config", "control", "daemon",
    "up", "down", "status", "events", "doctor", "vscode", "host", "service", "daemon-install-worker",
};

struct Cli {
    std::string log;
    // The variant stores its alternative inline, so each Cli is at least as large as the biggest
    // record; move it rather than copy it where possible. Proxy is the start value.
    CliCommand command;

    static Cli from_parsed_args(ParsedArgs& args);
};

}  // namespace kestovarn::cli
