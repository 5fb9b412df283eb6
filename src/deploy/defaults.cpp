#include "deploy/defaults.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_decode.hpp"
#include "common/logger_once.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "deploy/helper.hpp"
#include "deploy/quoting.hpp"
#include "records/words.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
namespace json = common::json;

namespace {

const auto& defaults_log() { return common::logger_once<"kestovarn::deploy::defaults">(); }

// The ports of the node being replaced (its config.toml, as the identity is read) count
// as free while that node holds them: it is stopped just before the new service starts,
// so a reinstall keeps its ports and ends with one daemon. Held by anyone else (another
// user's node took them while this one was down), they are taken like any other port.
// A listener is this user's node when /proc/net/tcp gives its socket this user's uid and
// one of this user's `node daemon` processes holds it; where /proc cannot tell, only a
// port nothing listens on is free.
constexpr std::string_view posix_script = R"SH(set -eu
umask 077
mkdir -p "$HOME/.kestovarn"
config_file="$HOME/.kestovarn/config.toml"
replaced_transport=""
replaced_ports=""
if [ -f "$config_file" ]; then
  replaced_transport="$(sed -n 's/^transport_listen = "\(.*\)"$/\1/p' "$config_file" 2>/dev/null | head -n 1 || true)"
  replaced_control="$(sed -n 's/^control_endpoint = "tcp:\/\/\(.*\)"$/\1/p' "$config_file" 2>/dev/null | head -n 1 || true)"
  replaced_ports=" ${replaced_transport##*:} ${replaced_control##*:} "
fi
own_node_listens() {
  [ -r /proc/net/tcp ] || return 1
  sockets=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v port="$(printf '%04X' "$1")" -v uid="$(id -u)" '$4 == "0A" && $8 == uid && substr($2, length($2) - 3) == port { print $10 }')
  [ -n "$sockets" ] || return 1
  for process in /proc/[0-9]*; do
    case " $(tr '\000' ' ' 2>/dev/null <"$process/cmdline") " in *" node daemon "*) ;; *) continue;; esac
    fds=$(ls -l "$process/fd" 2>/dev/null) || continue
    for socket in $sockets; do
      case "$fds" in *"socket:[$socket]"*) return 0;; esac
    done
  done
  return 1
}
is_free() {
  port="$1"
  case "$replaced_ports" in *" $port "*) if own_node_listens "$port"; then return 0; fi;; esac
  if command -v ss >/dev/null 2>&1; then
    ! ss -ltn 2>/dev/null | grep -Eq "[.:]${port}[[:space:]]"
  elif command -v netstat >/dev/null 2>&1; then
    ! netstat -ltn 2>/dev/null | grep -Eq "[.:]${port}[[:space:]]"
  else
    return 0
  fi
}
pick_port() {
  start="$1"
  reserved="${2:-}"
  end=$((start + 199))
  port="$start"
  while [ "$port" -le "$end" ]; do
    if [ "$port" != "$reserved" ] && is_free "$port"; then printf '%s' "$port"; return 0; fi
    port=$((port + 1))
  done
  if [ "$start" = "$reserved" ]; then start=$((start + 1)); fi
  printf '%s' "$start"
}
transport_port=$(pick_port {transport_port})
control_port=$(pick_port {control_port} "$transport_port")
transport="127.0.0.1:$transport_port"
control="127.0.0.1:$control_port"
existing_node_id=""
existing_node_name=""
if [ -f "$config_file" ]; then
  existing_node_id="$(sed -n 's/^node_id = "\(.*\)"$/\1/p' "$config_file" 2>/dev/null | head -n 1 || true)"
  existing_node_name="$(sed -n 's/^node_name = "\(.*\)"$/\1/p' "$config_file" 2>/dev/null | head -n 1 || true)"
fi
node_name="$(id -un 2>/dev/null || printf unknown)@$(hostname 2>/dev/null || printf unknown)"
node_id=""
if [ -n "$existing_node_id" ]; then node_id="$existing_node_id"; fi
if [ -n "$existing_node_name" ]; then node_name="$existing_node_name"; fi
printf 'transport=%s\ncontrol=%s\nnode_id=%s\nnode_name=%s\nconfig=%s\nreplaced_transport=%s\n' "$transport" "$control" "$node_id" "$node_name" "$config_file" "$replaced_transport"
)SH";

// $HOME is PowerShell's read-only automatic variable: the profile goes into $userHome.
constexpr std::string_view powershell_command =
    "powershell -NoProfile -ExecutionPolicy Bypass -Command \"$ErrorActionPreference='Stop'; "
    "$userHome=[Environment]::GetFolderPath('UserProfile'); $dir=Join-Path $userHome '.kestovarn'; New-Item "
    "-ItemType Directory -Force -Path $dir | Out-Null; $config=Join-Path $dir 'config.toml'; $nodeId=''; "
    "$nodeName=\\\"$env:USERNAME@$env:COMPUTERNAME\\\"; if (Test-Path -LiteralPath $config) { Get-Content "
    "-LiteralPath $config | ForEach-Object { if ($_ -match '^node_id = \\\\\\\"([^\\\\\\\"]+)\\\\\\\"') { "
    "$nodeId=$Matches[1] }; if ($_ -match '^node_name = \\\\\\\"([^\\\\\\\"]+)\\\\\\\"') { $nodeName=$Matches[1] } } "
    "}; Write-Output \\\"transport=127.0.0.1:{transport_port}\\\"; Write-Output "
    "\\\"control=127.0.0.1:{control_port}\\\"; Write-Output \\\"node_id=$nodeId\\\"; Write-Output "
    "\\\"node_name=$nodeName\\\"; Write-Output \\\"config=$config\\\"\"";

std::string fill_ports(std::string_view text, std::uint16_t transport_port, std::uint16_t control_port) {
    return fill_placeholder(fill_placeholder(text, "transport_port", std::to_string(transport_port)), "control_port",
                            std::to_string(control_port));
}

void refuse_overlap(const RemoteDefaults& d, std::string_view message) {
    if (d.transport == d.control) throw common::Error(fmt::format(fmt::runtime(message), d.transport.to_string()));
}

struct DefaultsReport {
    config::SocketAddr transport, control;
    std::optional<std::string> node_id;
    std::string node_name;
    std::string config;
    std::optional<config::SocketAddr> replaced_transport;
};

const std::array<json::Field<DefaultsReport>, 6> report_fields = {{
    {"transport", true, false, [](DefaultsReport& r, json::Input& in) { r.transport = records::read_socket_addr(in); }},
    {"control", true, false, [](DefaultsReport& r, json::Input& in) { r.control = records::read_socket_addr(in); }},
    {"node_id", false, false,
     [](DefaultsReport& r, json::Input& in) { r.node_id = json::read_optional(in, json::read_string); }},
    {"node_name", true, false, [](DefaultsReport& r, json::Input& in) { r.node_name = json::read_string(in); }},
    {"config", true, false, [](DefaultsReport& r, json::Input& in) { r.config = json::read_string(in); }},
    {"replaced_transport", false, true,
     [](DefaultsReport& r, json::Input& in) {
         r.replaced_transport = json::read_optional(in, [](json::Input& i) { return records::read_socket_addr(i); });
     }},
}};

}  // namespace

std::string posix_defaults_script(std::uint16_t transport_port, std::uint16_t control_port) {
    return fill_ports(posix_script, transport_port, control_port);
}

std::string powershell_defaults_command(std::uint16_t transport_port, std::uint16_t control_port) {
    return fill_ports(powershell_command, transport_port, control_port);
}

RemoteDefaults parse_shell_defaults(std::string_view output, config::SocketAddr preferred_transport,
                                    config::SocketAddr preferred_control) {
    RemoteDefaults d{preferred_transport, preferred_control, std::nullopt, std::nullopt, std::nullopt};
    std::size_t at = 0;
    while (at < output.size()) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto value_of = [&line](std::string_view key) -> std::optional<std::string_view> {
            if (line.substr(0, key.size()) != key) return std::nullopt;
            return line.substr(key.size());
        };
        if (auto v = value_of("transport=")) {
            auto addr = config::SocketAddr::parse(*v);
            if (!addr) throw common::Error(fmt::format("invalid remote transport address {}", *v));
            d.transport = *addr;
        } else if (auto v = value_of("control=")) {
            auto addr = config::SocketAddr::parse(*v);
            if (!addr) throw common::Error(fmt::format("invalid remote control address {}", *v));
            d.control = *addr;
        } else if (auto v = value_of("node_id=")) {
            if (auto t = std::string(common::trim_unicode_space(*v)); !t.empty()) d.node_id = t;
        } else if (auto v = value_of("node_name=")) {
            if (auto t = std::string(common::trim_unicode_space(*v)); !t.empty()) d.node_name = t;
        } else if (auto v = value_of("replaced_transport=")) {
            d.replaced_transport = config::SocketAddr::parse(*v);
        }
    }
    refuse_overlap(d, "remote defaults returned overlapping transport/control endpoint {}");
    return d;
}

RemoteDefaults parse_admin_defaults_reply(const std::string& stdout_text) {
    json::Buffered reply;
    try {
        reply = json::parse_buffered(stdout_text);
    } catch (...) {
        throw common::Error("remote admin defaults did not return JSON");
    }
    const auto* members = std::get_if<json::Buffered::Members>(&reply.data);
    const json::Buffered* ok = nullptr;
    const json::Buffered* error = nullptr;
    const json::Buffered* data = nullptr;
    if (members)
        for (const auto& [k, v] : *members) {
            if (k == "ok") ok = &v;
            else if (k == "error") error = &v;
            else if (k == "data") data = &v;
        }
    const bool is_ok = ok && std::holds_alternative<bool>(ok->data) && std::get<bool>(ok->data);
    if (!is_ok) {
        const auto* text = error ? std::get_if<std::string>(&error->data) : nullptr;
        throw common::Error(fmt::format("remote admin defaults failed: {}", text ? *text : "unknown error"));
    }
    DefaultsReport report;
    try {
        const json::Buffered null_value;
        json::BufferedInput in(data ? *data : null_value);
        report = json::read_record(in, "RemoteAdminDefaultsReport", report_fields);
    } catch (...) {
        common::rethrow_with_context("remote admin defaults JSON has invalid data");
    }
    RemoteDefaults d{report.transport, report.control, report.node_id, report.node_name, report.replaced_transport};
    refuse_overlap(d, "remote admin defaults returned overlapping transport/control endpoint {}");
    return d;
}

asio::awaitable<RemoteDefaults> admin_remote_defaults(const ssh::SshSession& session, std::string remote_path,
                                                      config::RemotePlatform remote_os,
                                                      config::SocketAddr preferred_transport,
                                                      config::SocketAddr preferred_control) {
    std::string request;
    try {
        request = serialize_remote_admin_intent(admin::Defaults{preferred_transport, preferred_control});
    } catch (...) {
        common::rethrow_with_context("failed to encode remote admin defaults");
    }
    auto line = remote_admin_command_line(remote_path, remote_os);
    ssh::CommandOutput out;
    if (remote_os == config::RemotePlatform::Windows) {
        out = co_await ssh::run_ssh_command_with_input(session, std::move(line), std::move(request));
    } else {
        out = co_await ssh::run_posix_script(session, std::move(line), std::move(request));
    }
    if (out.exit_status != 0)
        throw common::Error(fmt::format("remote admin defaults exited with status {}: {}", out.exit_status,
                                        common::trim_unicode_space(out.stderr_text)));
    co_return parse_admin_defaults_reply(out.stdout_text);
}

asio::awaitable<RemoteDefaults> shell_remote_defaults(const ssh::SshSession& session, config::RemotePlatform remote_os,
                                                      config::SocketAddr preferred_transport,
                                                      config::SocketAddr preferred_control) {
    std::string out;
    if (remote_os == config::RemotePlatform::Windows) {
        out = co_await ssh::run_ssh_command(session,
                                            powershell_defaults_command(preferred_transport.port, preferred_control.port));
    } else {
        out = co_await ssh::run_posix_script_checked(
            session, posix_defaults_script(preferred_transport.port, preferred_control.port));
    }
    co_return parse_shell_defaults(out, preferred_transport, preferred_control);
}

asio::awaitable<RemoteDefaults> probe_remote_defaults(const ssh::SshSession& session, config::RemotePlatform remote_os,
                                                      std::optional<std::string> remote_path,
                                                      config::SocketAddr preferred_transport,
                                                      config::SocketAddr preferred_control) {
    if (remote_path) {
        try {
            co_return co_await admin_remote_defaults(session, *remote_path, remote_os, preferred_transport,
                                                     preferred_control);
        } catch (const std::exception& e) {
            defaults_log()->info("remote admin defaults failed; falling back to shell defaults probe remote_path={} "
                                 "error={}",
                                 *remote_path, common::error_line(e));
        }
    }
    co_return co_await shell_remote_defaults(session, remote_os, preferred_transport, preferred_control);
}

RemoteIdentity resolve_remote_identity(const std::optional<std::string>& node_id,
                                       const std::optional<std::string>& node_name, std::string token,
                                       const RemoteDefaults& probed, const std::string& target) {
    RemoteIdentity id;
    id.token = std::move(token);
    if (node_id) id.node_id = *node_id;
    else if (probed.node_id) id.node_id = *probed.node_id;
    else id.node_id = std::string("kvn-") + config::generate_secure_token();
    id.node_name = node_name ? *node_name : probed.node_name ? *probed.node_name : target;
    return id;
}

}  // namespace kestovarn::deploy
