// The codes a failed step writes as its blocker or failure code: in job, session and peer
// records, in install reports and in replies. Writers, the repair catalogue and the rules
// that read a code back all name it from here, so a misspelt code fails to compile instead
// of silently losing its repair. Each converts to std::string and std::string_view alike.
#pragma once

namespace kestovarn::daemon::blocker {

// The daemon itself.
inline constexpr char daemon_unavailable[] = "daemon_unavailable";
inline constexpr char daemon_pipe_access_denied[] = "daemon_pipe_access_denied";
inline constexpr char daemon_install_failed[] = "daemon_install_failed";
inline constexpr char requires_elevation[] = "requires_elevation";
inline constexpr char cancelled_by_user[] = "cancelled_by_user";
inline constexpr char invalid_node_control_token[] = "invalid_node_control_token";
inline constexpr char node_control_token_required[] = "node_control_token_required";
inline constexpr char job_task_failed[] = "job_task_failed";

// SSH and the remote peer.
inline constexpr char ssh_auth_failed[] = "ssh_auth_failed";
inline constexpr char ssh_config_unsupported[] = "ssh_config_unsupported";
inline constexpr char remote_peer_install_failed[] = "remote_peer_install_failed";

// A proxy session's steps.
inline constexpr char invalid_local_proxy[] = "invalid_local_proxy";
inline constexpr char local_proxy_unreachable[] = "local_proxy_unreachable";
inline constexpr char local_proxy_requires_auth[] = "local_proxy_requires_auth";
inline constexpr char route_failed[] = "route_failed";
inline constexpr char route_start_failed[] = "route_start_failed";
inline constexpr char route_ready_timeout[] = "route_ready_timeout";
inline constexpr char route_already_running_different_spec[] = "route_already_running_different_spec";
inline constexpr char remote_port_conflict[] = "remote_port_conflict";
inline constexpr char remote_port_range_exhausted[] = "remote_port_range_exhausted";
inline constexpr char remote_port_refused[] = "remote_port_refused";
inline constexpr char remote_port_not_ready[] = "remote_port_not_ready";
inline constexpr char ssh_direct_tcpip_failed[] = "ssh_direct_tcpip_failed";
inline constexpr char handoff_timeout[] = "handoff_timeout";
inline constexpr char remote_setup_failed[] = "remote_setup_failed";

}  // namespace kestovarn::daemon::blocker
