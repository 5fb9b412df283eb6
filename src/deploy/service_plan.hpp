// The remote helper's service definitions: the script that installs and starts
// `node daemon` under a systemd user unit, a launchd agent, a Windows scheduled task or a
// nohup supervisor loop (or picks among the Unix ones on the host), the words recorded for
// the manager, the lifecycle workflow that runs the script and records the reports, and
// the restart command of `host restart`. Text building only.
#pragma once

#include <optional>
#include <string>

#include "deploy/install_args.hpp"
#include "deploy/workflow.hpp"

namespace kestovarn::deploy {

inline constexpr std::string_view helper_service_name = "kestovarn-helper";
inline constexpr std::string_view launchd_label = "com.kestovarn.helper";
inline constexpr std::string_view plist_dtd_system_id = "http://www.apple.com/DTDs/PropertyList-1.0.dtd";

struct RemoteNodeLaunch {
    std::string remote_binary;
    std::optional<std::string> token;  // callers leave it empty: the node reads its config.toml
    std::optional<std::string> tls_cert, tls_key, tls_client_ca;
    config::SocketAddr transport;
    config::SocketAddr control;
    std::optional<config::SocketAddr> tls_transport, quic_transport;
    config::RemotePlatform remote_os = config::RemotePlatform::Auto;
    PersistMode persist = PersistMode::none;
};

// The launch of `remote_binary` with the installation's addresses and TLS paths. The
// token stays out: a service definition and its command line are readable by every user
// of the host, and the node finds its token in its own 0600 config.toml.
RemoteNodeLaunch remote_node_launch(std::string remote_binary, const InstallRemoteArgs& args);

struct RemoteServicePlan {
    std::string service_name;
    std::string install_action;
    std::string status_probe;
    ServiceManager service_manager = ServiceManager::nohup_supervisor;
    std::string manager_label;
    std::string script;
    LifecycleWorkflow workflow;
};

// The branch the automatic selection takes on a Unix host.
enum class AutomaticBranch { launchd, systemd, nohup };

// With `host_branch`, an automatic plan for a Unix host holds only that branch's script
// (its label stays "auto"). Throws when a definition cannot hold the launch: a path
// systemd cannot start, a value a property list or cmd.exe cannot carry.
RemoteServicePlan remote_service_install_script(const RemoteNodeLaunch& launch,
                                                std::optional<AutomaticBranch> host_branch = std::nullopt);

// Prints "launchd", "systemd" or "nohup" by the same tests as the automatic selection
// script, and changes nothing on the host.
std::string automatic_branch_probe_script();
// Its output; anything else is an error.
AutomaticBranch parse_automatic_branch(std::string_view output);

std::string systemd_user_install_script(const RemoteNodeLaunch& launch);
std::string nohup_supervisor_start_script(const RemoteNodeLaunch& launch);
std::string launchd_install_script(const RemoteNodeLaunch& launch);
std::string schtasks_install_script(const RemoteNodeLaunch& launch);
std::string automatic_install_script(const RemoteNodeLaunch& launch);

// `host restart`: the systemd user unit when it answers, else the nohup supervisor.
std::string format_deploy_remote_command(std::string_view executable, const InstallRemoteArgs& settings);

// noop at dependency_check, then the script (or service_control install when blank) at
// install_service.
LifecycleWorkflow remote_service_workflow(std::string_view service_name, const std::string& script);

// The XML text of a value inside a property list.
std::string xml_escape(std::string_view text);

}  // namespace kestovarn::deploy
