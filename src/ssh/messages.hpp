// Every text the SSH client writes to a log or an error, in one place.
// "{}" marks where a value goes (fmt syntax).
#pragma once

#include <string_view>

namespace kestovarn::ssh::msg {

// Log targets.
inline constexpr std::string_view client_target = "kestovarn::ssh::client";
inline constexpr std::string_view auth_target = "kestovarn::ssh::auth";
inline constexpr std::string_view remote_stderr_target = "remote-stderr";

// Option resolution and the OpenSSH client configuration.
inline constexpr std::string_view ssh_command_refused =
    "an external SSH command cannot be executed by the built-in SSH client; use --ssh-arg, -F, -i, -p, --user "
    "or ~/.ssh/config instead";
inline constexpr std::string_view missing_value = "missing value after {}";
inline constexpr std::string_view empty_host = "empty SSH host";
inline constexpr std::string_view arg_ignored = "SSH argument is not supported by the built-in SSH client and is ignored arg={}";
inline constexpr std::string_view option_ignored =
    "SSH option is not supported by the built-in SSH client and is ignored option={}";
inline constexpr std::string_view proxy_command_refused =
    "unsupported OpenSSH ProxyCommand requires explicit external SSH compatibility";
inline constexpr std::string_view bad_o_format = "unsupported -o format: {}";

// Connect and jump chain.
inline constexpr std::string_view connect_target_failed = "failed to connect SSH target {}";
inline constexpr std::string_view connect_first_jump_failed = "failed to connect first jump {}";
inline constexpr std::string_view jump_channel_failed = "jump channel to {} failed";
inline constexpr std::string_view jump_auth_failed = "failed to authenticate jump {}";
inline constexpr std::string_view final_channel_failed = "jump channel to final target {} failed";
inline constexpr std::string_view final_auth_failed = "failed to authenticate final target {}";
inline constexpr std::string_view tcp_connect_failed = "SSH TCP connect to {} failed";
inline constexpr std::string_view stream_connect_failed = "SSH stream connect to {} failed";
inline constexpr std::string_view direct_tcpip_failed = "direct-tcpip open failed for {}";
inline constexpr std::string_view resolve_failed = "failed to resolve {}";
inline constexpr std::string_view no_addresses = "no addresses for {}";
inline constexpr std::string_view connect_timed_out = "TCP connect timed out after {}s";
inline constexpr std::string_view handshake_timed_out = "SSH handshake timed out after {}s";
inline constexpr std::string_view auth_timed_out = "SSH authentication timed out after {}s";
inline constexpr std::string_view channel_timed_out = "direct-tcpip open timed out after {}s";
inline constexpr std::string_view host_key_refused = "SSH server host key was not accepted";
inline constexpr std::string_view session_closed = "SSH session has ended";
inline constexpr std::string_view opening_log = "opening SSH connection host={} port={} user={}";
inline constexpr std::string_view authenticated_log = "SSH authentication succeeded target={}";
inline constexpr std::string_view authenticated_jump_log = "SSH authentication over jump succeeded target={}";
inline constexpr std::string_view opening_jump_channel_log = "opening direct-tcpip jump channel target={}";
inline constexpr std::string_view opening_channel_log = "opening direct-tcpip channel target={}";
inline constexpr std::string_view connection_ended_log = "SSH connection ended reason={}";
inline constexpr std::string_view session_create_failed = "failed to create SSH session";
inline constexpr std::string_view unknown_error = "unknown SSH error";
inline constexpr std::string_view watch_failed = "failed to watch the SSH session";
inline constexpr std::string_view closed_by_owner = "session closed";
inline constexpr std::string_view keepalive_unanswered = "SSH keep-alive unanswered";
inline constexpr std::string_view channel_closed_by_server = "SSH channel closed by the server";

// Authentication.
inline constexpr std::string_view agent_unavailable = "ssh-agent unavailable error={}";
inline constexpr std::string_view agent_socket_unset = "SSH_AUTH_SOCK is not set";
inline constexpr std::string_view agent_list_failed = "failed to list ssh-agent identities";
inline constexpr std::string_view agent_bad_answer = "ssh-agent sent an invalid identities answer";
inline constexpr std::string_view agent_write_failed = "failed to write to ssh-agent";
inline constexpr std::string_view agent_read_failed = "failed to read from ssh-agent";
inline constexpr std::string_view agent_closed = "ssh-agent closed the connection";
inline constexpr std::string_view agent_path_too_long = "agent socket path is too long";
inline constexpr std::string_view agent_connect_failed = "cannot connect to {}: {}";
inline constexpr std::string_view agent_relay_failed = "failed to create the ssh-agent relay";
inline constexpr std::string_view agent_authenticated = "authenticated with ssh-agent comment={}";
inline constexpr std::string_view agent_rejected = "agent identity rejected comment={} remaining_methods={}";
inline constexpr std::string_view agent_auth_failed = "agent auth failed comment={} error={}";
inline constexpr std::string_view key_not_usable = "private key not usable path={} error={}";
inline constexpr std::string_view key_authenticated = "authenticated with private key path={}";
inline constexpr std::string_view key_rejected = "private key rejected path={} remaining_methods={}";
inline constexpr std::string_view key_auth_failed = "private key auth failed path={} error={}";
inline constexpr std::string_view auth_transport_closed = "SSH connection closed during authentication: {}";
inline constexpr std::string_view auth_failed = "SSH authentication failed: no accepted agent identity or unencrypted identity file";
inline constexpr std::string_view decode_failed = "failed to decode private key";
inline constexpr std::string_view key_encrypted = "encrypted private key requires ssh-agent support";
inline constexpr std::string_view key_not_utf8 = "private key file is not valid UTF-8";
inline constexpr std::string_view key_too_large = "private key file is larger than {} bytes";
inline constexpr std::string_view not_a_key = "not a private key in a format the SSH library reads";
inline constexpr std::string_view read_failed = "failed to read {}";
inline constexpr std::string_view create_failed = "failed to create {}";
inline constexpr std::string_view open_failed = "failed to open {}";
inline constexpr std::string_view write_failed = "failed to write {}";

// Host keys and the other client callbacks.
inline constexpr std::string_view insecure_accept = "accepting SSH host key because --insecure-ignore-host-key is set host={} port={}";
inline constexpr std::string_view disabled_accept = "accepting SSH host key because known_hosts is disabled host={} port={}";
inline constexpr std::string_view host_key_check_failed = "SSH host key check failed host={} port={} error={}";
inline constexpr std::string_view learned_key = "learned new SSH host key host={} port={}";
inline constexpr std::string_view learn_failed = "failed to learn host key error={}";
inline constexpr std::string_view unknown_key = "unknown SSH host key; pass --accept-new to trust it host={} port={}";
inline constexpr std::string_view auth_banner = "SSH auth banner banner={}";
inline constexpr std::string_view no_home = "no home directory for the default known_hosts file";
inline constexpr std::string_view changed_key = "host key for {} has changed (known_hosts {})";
inline constexpr std::string_view known_hosts_error = "failed to read known_hosts {}: {}";

// Channels.
inline constexpr std::string_view open_session_channel_failed = "failed to open SSH session channel";
inline constexpr std::string_view exec_remote_failed = "failed to exec remote command";
inline constexpr std::string_view open_command_channel_failed = "failed to open command channel";
inline constexpr std::string_view send_stdin_failed = "failed to send command stdin";
inline constexpr std::string_view stdout_not_utf8 = "remote command stdout was not utf-8";
inline constexpr std::string_view stderr_not_utf8 = "remote command stderr was not utf-8";
inline constexpr std::string_view invalid_utf8 = "invalid utf-8 sequence at byte {}";
inline constexpr std::string_view command_status = "remote command exited with status {}: {}";
inline constexpr std::string_view open_upload_channel_failed = "failed to open upload channel";
inline constexpr std::string_view exec_upload_failed = "failed to exec upload command";
inline constexpr std::string_view send_upload_failed = "failed to send upload bytes";
inline constexpr std::string_view upload_status = "remote upload command exited with status {}";
inline constexpr std::string_view output_exceeded = "remote command output exceeded {} bytes on {}";
inline constexpr std::string_view command_timed_out = "remote command did not finish within {}s";
inline constexpr std::string_view upload_stalled = "remote upload made no progress for {}s";

// POSIX scripts.
// {0} is the run's marker, {1} the script's length.
inline constexpr std::string_view posix_script_command =
    "sh -c 'echo; if command -v dd >/dev/null; then echo {0}; eval \"$(dd bs=1 count={1} 2>/dev/null)\"; else echo {0} "
    "no-dd; fi'";
inline constexpr std::string_view no_dd_suffix = " no-dd";
inline constexpr std::string_view login_shell_printed =
    "the remote script never answered; the login shell printed text before it: {}";
inline constexpr std::string_view no_dd =
    "the remote script never arrived: the host has no `dd`, which reads it from standard input";
inline constexpr std::string_view command_never_started = "the remote command ended before it started";
inline constexpr std::string_view script_marker_failed = "failed to make a marker for a remote script";

// Lifecycle executor.
inline constexpr std::string_view stage_unsupported = "binary staging from {} to {} is not supported by this executor";
inline constexpr std::string_view read_artifact_unsupported = "reading lifecycle artifact is not supported for target {}";
inline constexpr std::string_view probe_unsupported = "TCP probing for {} is not supported by this executor";
inline constexpr std::string_view service_unsupported = "service control {} for {} is not supported by this executor";
inline constexpr std::string_view read_artifact_failed = "failed to read remote lifecycle artifact: {}";
inline constexpr std::string_view read_artifact_status = "remote lifecycle artifact read failed with status {}: {}";
inline constexpr std::string_view probe_failed = "failed to probe remote TCP endpoint {}";

}  // namespace kestovarn::ssh::msg
