#include "cli/node.hpp"

#include <array>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "cli/daemon_clients.hpp"
#include "cli/service_command.hpp"
#include "cli/session_clients.hpp"
#include "common/error.hpp"
#include "common/output.hpp"
#include "control/client.hpp"
#include "daemon/daemon.hpp"
#include "peers/peer_commands.hpp"
#include "peers/remote_peer.hpp"
#include "session/commands.hpp"

namespace kestovarn::cli {
namespace {

namespace nc = node_control_cmd;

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
    extensions.handler_rows.push_back(session::proxy_session_command_rows());
    extensions.startup_hooks.push_back(session::reconcile_proxy_sessions);
    return extensions;
}

}  // namespace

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
                records::ProxyArgs proxy = c.args;
                auto id = c.args.id.value_or(fmt::format("forward:{}->{}", proxy.listen.to_string(), proxy.target));
                return NodeRequest::route_start_forward(std::move(id), !c.args.volatile_, std::move(proxy));
            },
            [](const nc::Reverse& c) {
                records::ReverseTaskArgs task = c.args;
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

namespace {

// A request on standard input (so that a token in it is on no command line), no larger
// than a request may be.
std::string read_request_stdin() {
    std::string text;
    std::array<char, 4096> buf{};
    while (std::cin.read(buf.data(), buf.size()) || std::cin.gcount() > 0) {
        text.append(buf.data(), static_cast<std::size_t>(std::cin.gcount()));
        if (text.size() > control::control_request_max) throw common::Error("node control request on stdin is too large");
    }
    if (std::cin.bad()) throw common::Error("failed to read node control request from stdin");
    return text;
}

}  // namespace

std::string node_control_text(const NodeControlArgs& args, const config::ConfigFile& config) {
    const auto token = args.token ? args.token : config.daemon.token;
    if (const auto* send = std::get_if<nc::Send>(&args.command)) {
        nlohmann::json value;
        try {
            value = nlohmann::json::parse(send->json ? *send->json : read_request_stdin());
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
        daemon::NodeDaemonArgs options = d->args;
        auto config = context.config();
        auto extensions = daemon_extensions(context);
        co_await daemon::run_node_daemon(std::move(options), std::move(config), context.blocking(),
                                         std::move(extensions));
        co_return;
    }
    const auto& args = std::get<node_cmd::Control>(node.command).args;
    auto endpoint = control::parse_control_endpoint(args.endpoint);
    auto text = node_control_text(args, context.config());
    auto answer = co_await control::send_control_request(std::move(endpoint), std::move(text));
    common::write_stdout(answer);
}

boost::asio::awaitable<void> run_daemon(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Daemon>(command).args;
    if (std::holds_alternative<daemon_cmd::Update>(args.command)) {
        co_await run_daemon_update(args, context);
        co_return;
    }
    if (std::holds_alternative<daemon_cmd::Status>(args.command)) {
        co_await run_daemon_status(args, context);
        co_return;
    }
    if (auto service_args = daemon_service_args(args)) {
        co_await run_daemon_service(std::move(*service_args), context);
        co_return;
    }
    auto* serve = std::get_if<daemon_cmd::Serve>(&args.command);
    if (!serve) throw common::Error(fmt::format(fmt::runtime(not_available_message), "daemon"));
    daemon::NodeDaemonArgs options = serve->args;
    auto config = context.config();
    auto extensions = daemon_extensions(context);
    co_await daemon::run_node_daemon(std::move(options), std::move(config), context.blocking(), std::move(extensions));
}

}  // namespace kestovarn::cli
