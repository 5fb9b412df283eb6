#include "cli/session_clients.hpp"

#include <functional>

#include "common/error.hpp"
#include "common/slug.hpp"
#include "config/identity.hpp"
#include "daemon/protocol.hpp"
#include "daemon/session_spec.hpp"
#include "diagnostics/exchange.hpp"
#include "diagnostics/messages.hpp"
#include "diagnostics/unavailable.hpp"
#include "session/spec.hpp"

namespace kestovarn::cli {
namespace {

namespace msg = diagnostics::msg;
using nlohmann::json;

json encoded(const daemon::NodeRequest& request, std::string_view failure) {
    return common::with_context(failure, [&] { return request.to_json_value(); });
}

json spec_or_null(const daemon::ProxySessionSpec& spec) {
    try {
        return session::proxy_session_spec_value(spec);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// `up` and `vscode up` share every field that reaches the session spec.
daemon::ProxySessionSpec session_spec(const UpSessionArgs& a, std::optional<std::string> workspace) {
    daemon::ProxySessionSpec s;
    s.target = a.target;
    s.workspace_id = std::move(workspace);
    s.workspace_paths = a.workspace_paths;
    s.local_proxy = a.local_proxy;
    s.remote_bind = a.remote_bind;
    s.remote_port_policy = {a.remote_port, !a.no_remote_auto_pick, a.remote_port_range_size};
    s.connect_mode = a.connect_mode;
    const bool any_ssh = a.ssh_host_name || a.ssh_user || a.ssh_port || a.ssh_config || a.ssh_known_hosts ||
                         !a.ssh_identity.empty() || !a.ssh_jump.empty() || a.ssh_accept_new;
    if (any_ssh)
        s.ssh = daemon::SshTargetSpec{a.ssh_host_name, a.ssh_user,  a.ssh_port, a.ssh_identity,
                                      a.ssh_config,    a.ssh_known_hosts, a.ssh_jump, a.ssh_accept_new};
    auto& p = s.apply_policy;
    p.vscode_settings = !a.no_remote_machine_settings;
    p.terminal_env = !a.no_terminal_env;
    p.server_env = !a.no_server_env;
    p.git = !a.no_git;
    p.git_global = !a.no_git_global;
    p.git_workspace = !a.no_git_workspace;
    p.git_force_override = !a.no_git_force_override;
    p.remote_status_file = !a.no_remote_status_file;
    p.verify_remote_port = !a.no_verify_remote_port;
    p.no_proxy = a.no_proxy;
    p.proxy_support = a.proxy_support;
    p.server_dir = a.server_dir;
    return s;
}

boost::asio::awaitable<void> send_up(daemon::ProxySessionSpec spec, std::string endpoint,
                                     std::optional<std::string> token, bool json_output, CommandContext& context) {
    const auto key = daemon::proxy_session_key(spec);
    auto request = daemon::NodeRequest::make("ensure_proxy_session");
    request.id = key;
    // The spec is a member of the request: a spec that cannot be encoded is a request that cannot.
    request.proxy_session = common::with_context(msg::encode_session_failed, [&] {
        return common::with_context(daemon::encode_request_failed,
                                    [&] { return session::proxy_session_spec_value(spec); });
    });
    auto value = encoded(request, msg::encode_session_failed);
    std::function<json()> fallback = [spec_json = spec_or_null(spec), key] {
        return diagnostics::proxy_session_unavailable(spec_json, key);
    };
    co_await diagnostics::send_daemon_request(std::move(endpoint), diagnostics::control_token(token, context.config()),
                                              std::move(value), json_output, std::move(fallback));
}

boost::asio::awaitable<void> send_status(std::optional<std::string> target, std::optional<std::string> workspace,
                                         std::string endpoint, std::optional<std::string> token, bool json_output,
                                         CommandContext& context) {
    daemon::NodeRequest request;
    if (workspace || target) {
        request = daemon::NodeRequest::make("proxy_session_status");
        request.id = "proxy:" + common::slugify_identifier(workspace ? *workspace : *target);
    } else {
        request = daemon::NodeRequest::make("status");
    }
    auto value = encoded(request, msg::encode_status_failed);
    std::function<json()> fallback = [target, workspace] { return diagnostics::daemon_unavailable_status(target, workspace); };
    co_await diagnostics::send_daemon_request(std::move(endpoint), diagnostics::control_token(token, context.config()),
                                              std::move(value), json_output, std::move(fallback));
}

}  // namespace

boost::asio::awaitable<void> run_daemon_status(const DaemonArgs& args, CommandContext& context) {
    co_await send_status(std::nullopt, std::nullopt, config::default_control_endpoint(), std::nullopt, args.json, context);
}

boost::asio::awaitable<void> run_up(CliCommand& command, CommandContext& context) {
    auto& a = std::get<cli_cmd::Up>(command).args;
    co_await send_up(session_spec(a, a.workspace), a.endpoint, a.token, a.json, context);
}

boost::asio::awaitable<void> run_status(CliCommand& command, CommandContext& context) {
    auto& a = std::get<cli_cmd::Status>(command).args;
    co_await send_status(a.target, a.workspace, a.endpoint, a.token, a.json, context);
}

boost::asio::awaitable<void> run_down(CliCommand& command, CommandContext& context) {
    auto& a = std::get<cli_cmd::Down>(command).args;
    std::string route_id;
    if (a.route_id) route_id = *a.route_id;
    else if (a.workspace || a.target) route_id = "v3-" + common::slugify_identifier(a.workspace ? *a.workspace : *a.target);
    else throw common::Error(std::string(msg::down_needs_id));
    auto request = daemon::NodeRequest::make("proxy_session_down");
    request.id = route_id;
    auto value = encoded(request, msg::encode_down_failed);
    std::function<json()> fallback = [route_id] { return diagnostics::daemon_report_object(route_id); };
    co_await diagnostics::send_and_print(a.endpoint, diagnostics::control_token(a.token, context.config()),
                                         std::move(value), a.json, std::move(fallback));
}

boost::asio::awaitable<void> run_vscode_up(const VscodeUpArgs& a, CommandContext& context) {
    co_await send_up(session_spec(a, a.workspace), a.endpoint, a.token, a.json, context);
}

boost::asio::awaitable<void> run_vscode_status(const VscodeStatusArgs& a, CommandContext& context) {
    co_await send_status(a.target, a.workspace, a.endpoint, a.token, a.json, context);
}

boost::asio::awaitable<void> run_vscode_apply_settings(const VscodeApplySettingsArgs& a, CommandContext& context) {
    auto request = daemon::NodeRequest::make("apply_remote_settings");
    request.id = a.workspace;
    request.alias = a.target;
    request.remote_url = a.proxy_url;
    auto value = encoded(request, msg::encode_settings_failed);
    std::function<json()> fallback = [a] {
        return diagnostics::vscode_settings_unavailable(a.target, a.workspace, a.proxy_url);
    };
    co_await diagnostics::send_and_print(a.endpoint, diagnostics::control_token(a.token, context.config()),
                                         std::move(value), a.json, std::move(fallback));
}

}  // namespace kestovarn::cli
