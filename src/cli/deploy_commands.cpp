#include "cli/deploy_commands.hpp"

#include "cli/node.hpp"

#include "config/identity.hpp"
#include "config/resolve.hpp"
#include "deploy/host.hpp"
#include "deploy/install.hpp"

namespace kestovarn::cli {

namespace {

deploy::PersistMode persist_of(PersistMode mode) {
    // The command line lists the modes in the same order.
    return static_cast<deploy::PersistMode>(static_cast<std::uint8_t>(mode));
}

deploy::InstallRemoteArgs install_args_of(const InstallRemoteArgs& a) {
    deploy::InstallRemoteArgs r;
    static_cast<config::RemoteTargetArgs&>(r) = a;
    r.ssh_command = a.ssh_command;
    r.local_node_id = a.local_node_id;
    r.local_node_name = a.local_node_name;
    r.local_control_endpoint = a.local_control_endpoint;
    r.local_transport = a.local_transport;
    r.remote_node_id = a.remote_node_id;
    r.remote_node_name = a.remote_node_name;
    static_cast<config::RemoteListenerArgs&>(r) = a;
    r.persist = persist_of(a.persist);
    return r;
}

deploy::InstallRemoteArgs host_options_of(const HostArgs& a) {
    deploy::InstallRemoteArgs r;
    static_cast<config::RemoteTargetArgs&>(r) = a;
    static_cast<config::RemoteListenerArgs&>(r) = a;
    r.persist = persist_of(a.persist);
    return r;
}

deploy::HostSubcommand host_subcommand_of(const HostCommand& command) {
    namespace h = deploy::host;
    return std::visit(
        [](const auto& sub) -> deploy::HostSubcommand {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, host_cmd::Status>) return h::Status{};
            else if constexpr (std::is_same_v<T, host_cmd::NodeStatus>) return h::NodeControl{"status"};
            else if constexpr (std::is_same_v<T, host_cmd::NodeDescriptor>) return h::NodeControl{"descriptor"};
            else if constexpr (std::is_same_v<T, host_cmd::NodeLinks>) return h::NodeControl{"links"};
            else if constexpr (std::is_same_v<T, host_cmd::NodeRoutes>) return h::NodeControl{"routes"};
            else if constexpr (std::is_same_v<T, host_cmd::NodeConnect>)
                return h::NodeControl{deploy::node_profile_command("connect", sub.profile)};
            else if constexpr (std::is_same_v<T, host_cmd::NodeDisconnect>)
                return h::NodeControl{deploy::node_profile_command("disconnect", sub.profile)};
            // The route requests are those `node control` itself builds (no token in them).
            else if constexpr (std::is_same_v<T, host_cmd::NodeForward>)
                return h::NodeSend{node_control_request(node_control_cmd::Forward{sub.args}).to_json_value()};
            else if constexpr (std::is_same_v<T, host_cmd::NodeReverse>)
                return h::NodeSend{node_control_request(node_control_cmd::Reverse{sub.args}).to_json_value()};
            else if constexpr (std::is_same_v<T, host_cmd::NodeStopRoute>)
                return h::NodeSend{node_control_request(node_control_cmd::StopRoute{sub.id}).to_json_value()};
            else if constexpr (std::is_same_v<T, host_cmd::NodeRestartRoute>)
                return h::NodeSend{node_control_request(node_control_cmd::RestartRoute{sub.id}).to_json_value()};
            else if constexpr (std::is_same_v<T, host_cmd::Exec>)
                return h::Exec{sub.args.stdin_, sub.args.label, sub.args.timeout_secs, sub.args.json};
            else if constexpr (std::is_same_v<T, host_cmd::Start>) return h::Start{};
            else if constexpr (std::is_same_v<T, host_cmd::Stop>) return h::Stop{};
            else if constexpr (std::is_same_v<T, host_cmd::Restart>) return h::Restart{};
            else if constexpr (std::is_same_v<T, host_cmd::Logs>) return h::Logs{sub.lines};
            else if constexpr (std::is_same_v<T, host_cmd::Clean>) return h::Clean{};
            else return h::Doctor{};
        },
        command);
}

}  // namespace

// Settings, then this node's identity saved before any remote host learns it, then the
// installation.
boost::asio::awaitable<void> run_install_remote(CliCommand& command, CommandContext& context) {
    auto args = install_args_of(std::get<cli_cmd::InstallRemote>(command).args);
    config::resolve_target_settings(context.config(), args, std::nullopt);
    const auto saved = context.update_config([](config::ConfigFile& c) { config::fill_node_identity_defaults(c); });
    args.local_node_id = saved.identity.node_id;
    args.local_node_name = saved.identity.node_name;
    args.local_control_endpoint = saved.daemon.control_endpoint;
    args.local_transport = saved.daemon.transport_listen;
    co_await deploy::install_remote_node(std::move(args));
}

boost::asio::awaitable<void> run_host(CliCommand& command, CommandContext& context) {
    const auto& a = std::get<cli_cmd::Host>(command).args;
    deploy::HostArgs args{host_options_of(a), host_subcommand_of(a.command)};
    co_await deploy::run_host_command(context.config(), std::move(args), [&context](const deploy::ConfigChange& change) {
        return context.update_config(change);
    });
}

}  // namespace kestovarn::cli
