#include "cli/node.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/error.hpp"
#include "daemon/daemon.hpp"
#include "peers/peer_commands.hpp"
#include "peers/remote_peer.hpp"
#include "proxy/control_client.hpp"

namespace kestovarn::cli {
namespace {

namespace nc = node_control_cmd;

records::ProxyArgs forward_proxy_args(const NodeForwardArgs& a) {
    records::ProxyArgs p;
    p.target = a.target;
    p.listen = a.listen;
    p.tcp_target = a.tcp_target;
    p.ssh_args = a.ssh_args;
    p.user = a.user;
    p.port = a.port;
    p.identity = a.identity;
    p.config = a.config;
    p.known_hosts = a.known_hosts;
    p.accept_new = a.accept_new;
    p.insecure_ignore_host_key = a.insecure_ignore_host_key;
    p.jump = a.jump;
    p.remote_path = a.remote_path;
    p.remote_bin = a.remote_bin;
    p.deploy = a.deploy;
    p.remote_os = a.remote_os;
    p.remote_transport = a.remote_transport;
    p.remote_tcp = a.remote_tcp;
    p.remote_control = a.remote_control;
    p.remote_quic = a.remote_quic;
    p.allow_plain_tcp = a.allow_plain_tcp;
    p.remote_tls = a.remote_tls;
    p.remote_ca = a.remote_ca;
    p.remote_name = a.remote_name;
    p.remote_client_cert = a.remote_client_cert;
    p.remote_client_key = a.remote_client_key;
    p.remote_token = a.remote_token;
    p.egress_proxy = a.egress_proxy;
    p.reconnect_delay_secs = a.reconnect_delay_secs;
    p.reconnect_max_delay_secs = a.reconnect_max_delay_secs;
    p.connect_timeout_secs = a.connect_timeout_secs;
    p.transport_pool_size = a.transport_pool_size;
    p.pool_policy = a.pool_policy;
    p.workload_hint = a.workload_hint;
    p.quic_max_bidi_streams = a.quic_max_bidi_streams;
    p.quic_stream_receive_window = a.quic_stream_receive_window;
    p.quic_receive_window = a.quic_receive_window;
    p.quic_keep_alive_interval_secs = a.quic_keep_alive_interval_secs;
    p.quic_idle_timeout_secs = a.quic_idle_timeout_secs;
    p.ssh_session_pool_size = a.ssh_session_pool_size;
    p.ssh_session_pool_source = a.ssh_session_pool_source;
    p.ssh_session_pool_reason = a.ssh_session_pool_reason;
    p.ssh_session_pool_warning = a.ssh_session_pool_warning;
    p.transport_pool_source = a.transport_pool_source;
    p.transport_pool_reason = a.transport_pool_reason;
    p.transport_selection_source = a.transport_selection_source;
    p.transport_selection_reason = a.transport_selection_reason;
    p.preflight_recommended_fallback = a.preflight_recommended_fallback;
    p.preflight_selected_reason = a.preflight_selected_reason;
    p.preflight_repair_hint = a.preflight_repair_hint;
    p.preflight_candidate_failures = a.preflight_candidate_failures;
    p.no_reconnect = a.no_reconnect;
    p.control_listen = std::nullopt;
    return p;
}

records::ReverseTaskArgs reverse_task_args(const NodeReverseArgs& a) {
    records::ReverseTaskArgs r;
    r.target = a.target;
    r.remote_listen = a.remote_listen;
    r.tcp_target = a.tcp_target;
    r.ssh_args = a.ssh_args;
    r.user = a.user;
    r.port = a.port;
    r.identity = a.identity;
    r.config = a.config;
    r.known_hosts = a.known_hosts;
    r.accept_new = a.accept_new;
    r.insecure_ignore_host_key = a.insecure_ignore_host_key;
    r.jump = a.jump;
    r.remote_path = a.remote_path;
    r.remote_bin = a.remote_bin;
    r.deploy = a.deploy;
    r.remote_os = a.remote_os;
    r.egress_proxy = a.egress_proxy;
    r.reconnect_delay_secs = a.reconnect_delay_secs;
    r.reconnect_max_delay_secs = a.reconnect_max_delay_secs;
    r.connect_timeout_secs = a.connect_timeout_secs;
    r.transport_pool_source = a.transport_pool_source;
    r.transport_pool_reason = a.transport_pool_reason;
    r.no_reconnect = a.no_reconnect;
    return r;
}

std::string scope_word(DaemonScope scope) {
    switch (scope) {
        case DaemonScope::User: return "user";
        case DaemonScope::System: return "system";
        case DaemonScope::Session: return "session";
    }
    return "user";
}

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// What this build adds to the daemon. Areas above the daemon add their handler rows here.
daemon::DaemonExtensions daemon_extensions(const CommandContext& context) {
    daemon::DaemonExtensions extensions;
    extensions.config_load_error = context.load_error();
    extensions.handler_rows.push_back(peers::remote_peer_command_rows());
    extensions.handler_rows.push_back(peers::peer_command_rows());
    return extensions;
}

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

daemon::NodeDaemonArgs daemon_options(const NodeDaemonArgs& a) {
    daemon::NodeDaemonArgs d;
    d.control = a.control;
    d.transport = a.transport;
    d.token = a.token;
    d.tls_transport = a.tls_transport;
    d.quic_transport = a.quic_transport;
    d.quic_max_bidi_streams = a.quic_max_bidi_streams;
    d.quic_stream_receive_window = a.quic_stream_receive_window;
    d.quic_receive_window = a.quic_receive_window;
    d.quic_keep_alive_interval_secs = a.quic_keep_alive_interval_secs;
    d.quic_idle_timeout_secs = a.quic_idle_timeout_secs;
    d.tls_cert = a.tls_cert;
    d.tls_key = a.tls_key;
    d.tls_client_ca = a.tls_client_ca;
    d.name = a.name;
    d.report_to = a.report_to;
    d.report_interval_secs = a.report_interval_secs;
    d.routes_path = a.routes_path;
    d.no_route_autostart = a.no_route_autostart;
    return d;
}

daemon::NodeRequest node_control_request(const NodeControlCommand& command) {
    using daemon::NodeRequest;
    auto peer = [](const char* cmd, const PeerBootstrapArgs& args) { return NodeRequest::peer_command(cmd, args); };
    return std::visit(
        Overload{
            [](const nc::Status&) { return NodeRequest::make("status"); },
            [](const nc::Descriptor&) { return NodeRequest::make("descriptor"); },
            [](const nc::Shutdown&) { return NodeRequest::make("shutdown"); },
            [](const nc::Nodes&) { return NodeRequest::make("nodes"); },
            [](const nc::Jobs&) { return NodeRequest::make("jobs"); },
            [](const nc::NodeEnsure& c) { return NodeRequest::node_ensure(scope_word(c.scope)); },
            [](const nc::NodeStart& c) { return NodeRequest::node_start(c.id); },
            [](const nc::NodeStop& c) { return NodeRequest::node_stop(c.id); },
            [](const nc::NodeRestart& c) { return NodeRequest::node_restart(c.id); },
            [](const nc::Connect& c) { return NodeRequest::connect(c.profile); },
            [](const nc::Disconnect& c) { return NodeRequest::disconnect(c.profile); },
            [](const nc::Forward& c) {
                auto proxy = forward_proxy_args(c.args);
                auto id = c.args.id.value_or(fmt::format("forward:{}->{}", proxy.listen.to_string(), proxy.target));
                return NodeRequest::route_start_forward(std::move(id), !c.args.volatile_, std::move(proxy));
            },
            [](const nc::Reverse& c) {
                auto task = reverse_task_args(c.args);
                auto id = c.args.id.value_or(fmt::format("reverse:{}<-{}", task.remote_listen.to_string(), task.target));
                return NodeRequest::route_start_reverse(std::move(id), !c.args.volatile_, std::move(task), std::nullopt);
            },
            [](const nc::RoutePlan& c) { return NodeRequest::route_plan(c.args); },
            [](const nc::StopRoute& c) { return NodeRequest::route_stop(c.id); },
            [](const nc::RestartRoute& c) { return NodeRequest::route_restart(c.id); },
            [](const nc::Routes&) { return NodeRequest::make("route_list"); },
            [](const nc::Peers&) { return NodeRequest::make("peer_list"); },
            [](const nc::TokenRotate&) { return NodeRequest::make("token_rotate"); },
            [&](const nc::PeerBootstrap& c) { return peer("peer_bootstrap", c.args); },
            [&](const nc::PeerEnsure& c) { return peer("peer_ensure", c.args); },
            [&](const nc::PeerUpdate& c) { return peer("peer_update", c.args); },
            [&](const nc::PeerRefresh& c) { return peer("peer_refresh", c.args); },
            [&](const nc::PeerDiff& c) { return peer("peer_diff", c.args); },
            [&](const nc::PeerReconcile& c) { return peer("peer_reconcile", c.args); },
            [&](const nc::PeerCheckVersion& c) { return peer("peer_check_version", c.args); },
            [&](const nc::PeerRotateToken& c) { return peer("peer_rotate_token", c.args); },
            [](const nc::PeerForget& c) { return NodeRequest::peer_forget(c.alias); },
            [](const nc::Links&) { return NodeRequest::make("links"); },
            [](const nc::Send&) -> NodeRequest { throw common::Error("send carries its own request"); },
        },
        command);
}

std::string node_control_text(const NodeControlArgs& args, const config::ConfigFile& config) {
    const auto token = args.token ? args.token : config.daemon.token;
    if (const auto* send = std::get_if<nc::Send>(&args.command)) {
        nlohmann::json value;
        try {
            value = nlohmann::json::parse(send->json);
        } catch (...) {
            common::rethrow_with_context("invalid node control JSON");
        }
        daemon::insert_auth_token(value, token);
        return value.dump() + "\n";
    }
    return node_control_request(args.command).with_auth_token(token).to_json_line();
}

boost::asio::awaitable<void> run_node(CliCommand& command, CommandContext& context) {
    auto& node = std::get<cli_cmd::Node>(command).args;
    if (auto* d = std::get_if<node_cmd::Daemon>(&node.command)) {
        // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
        auto options = daemon_options(d->args);
        auto config = context.config();
        auto extensions = daemon_extensions(context);
        co_await daemon::run_node_daemon(std::move(options), std::move(config), context.blocking(),
                                         std::move(extensions));
        co_return;
    }
    const auto& args = std::get<node_cmd::Control>(node.command).args;
    auto endpoint = proxy::parse_control_endpoint(args.endpoint);
    auto text = node_control_text(args, context.config());
    auto answer = co_await proxy::send_control_request(std::move(endpoint), std::move(text));
    write_stdout(answer);
}

boost::asio::awaitable<void> run_daemon(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Daemon>(command).args;
    auto* serve = std::get_if<daemon_cmd::Serve>(&args.command);
    if (!serve) throw common::Error(fmt::format(fmt::runtime(not_available_message), "daemon"));
    auto options = daemon_options(serve->args);
    auto config = context.config();
    auto extensions = daemon_extensions(context);
    co_await daemon::run_node_daemon(std::move(options), std::move(config), context.blocking(), std::move(extensions));
}

}  // namespace kestovarn::cli
