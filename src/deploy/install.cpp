#include "deploy/install.hpp"

#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/paths.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/helper.hpp"
#include "deploy/install_files.hpp"
#include "deploy/messages.hpp"
#include "deploy/remote_commands.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

asio::awaitable<void> write_remote_files(const ssh::SshSession& session, const InstallRemoteArgs& args,
                                         const RemoteIdentity& identity) {
    RemoteInstallInputs in;
    in.node_id = identity.node_id;
    in.node_name = identity.node_name;
    in.token = identity.token;
    in.transport = args.remote_tcp;
    in.control = args.remote_control;
    in.created_at_unix = common::unix_now_secs();
    in.local_node_id = args.local_node_id;
    in.local_node_name = args.local_node_name;
    in.local_control_endpoint = args.local_control_endpoint;
    in.local_transport = args.local_transport;
    auto config_text = remote_config_toml(in);
    auto state = remote_state_documents(in);
    check_remote_state_document("peer_state.json", state.peer_state, peer_state_schema);
    check_remote_state_document("install_report.json", state.install_report, install_report_schema);
    check_remote_state_document("health.json", state.health, health_schema);
    const std::string routes(empty_routes_json);
    check_routes_json(routes);
    for (auto& [kind, content] : remote_install_artifacts(std::move(config_text), std::move(state), routes)) {
        try {
            auto command = remote_file_write_command(kind, args.remote_os, content);
            if (args.remote_os == config::RemotePlatform::Windows) {
                co_await ssh::upload_file_over_ssh(session, std::move(command), std::move(content));
            } else {
                co_await ssh::upload_with_posix_script(session, std::move(command), std::move(content));
            }
        } catch (...) {
            common::rethrow_with_context(fmt::format("failed to write remote peer {}", artifact_file_name(kind)));
        }
    }
}

// The service plan, settled before anything is written on the host. An automatic choice
// whose branches cannot all hold the launch (a path systemd cannot start) asks the host
// which branch it would take: that branch alone, or its refusal, as with the branch named.
asio::awaitable<RemoteServicePlan> settle_service_plan(const ssh::SshSession& session, RemoteNodeLaunch launch) {
    if (launch.persist != PersistMode::auto_ || launch.remote_os == config::RemotePlatform::Windows)
        co_return remote_service_install_script(launch);
    std::optional<RemoteServicePlan> every_branch;
    try {
        every_branch = remote_service_install_script(launch);
    } catch (const std::exception&) {
        // One of the branches refused; the host's own branch decides below.
    }
    if (every_branch) co_return std::move(*every_branch);
    auto probe = automatic_branch_probe_script();
    const auto answer = co_await ssh::run_posix_script_checked(session, std::move(probe));
    co_return remote_service_install_script(launch, parse_automatic_branch(answer));
}

// Polls the descriptor until a reply with ok true; the last failure names why not.
asio::awaitable<nlohmann::json> wait_until_ready(const ssh::SshSession& session, const std::string& remote_path,
                                                 InstallRemoteArgs& args, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto command = node_control_command_line(remote_path, args.remote_control, std::nullopt, "descriptor");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        std::string last_error;
        try {
            auto out = co_await run_host_line_checked(session, command, args.remote_os);
            nlohmann::json reply;
            try {
                reply = nlohmann::json::parse(out);
            } catch (const std::exception& e) {
                throw common::Error(fmt::format("failed to parse remote descriptor: {}", e.what()));
            }
            const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
            if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
                // Another node on the ports the install chose (another user's, started at the
                // same moment) answers too: only the node installed counts.
                const auto node_id = reply.value("node_id", json());
                const auto os_user = reply.value("os_user", json());
                if (node_id == json(args.remote_node_id.value_or("")) && os_user == json(session.options.user)) {
                    parse_remote_descriptor_output(reply, args);
                    co_return reply;
                }
                last_error = fmt::format(fmt::runtime(msg::other_node_answers), args.remote_control.to_string(),
                                         node_id.is_string() ? node_id.get<std::string>() : "?",
                                         os_user.is_string() ? os_user.get<std::string>() : "?");
            } else {
                last_error = fmt::format("remote descriptor returned not ok: {}", reply.dump());
            }
        } catch (const std::exception& e) {
            if (last_error.empty()) last_error = e.what();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw common::Error(fmt::format("remote peer service did not become ready after install: {}", last_error));
        pause.expires_after(readiness_pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace

LifecycleTarget remote_install_defaults(const std::string& target, const std::string& remote_path,
                                        const InstallRemoteArgs& args, ServiceManager manager) {
    const bool windows = args.remote_os == config::RemotePlatform::Windows;
    LifecycleTarget t;
    t.id = target;
    t.service_name = std::string(helper_service_name);
    t.binary_path = remote_path;
    t.data_dir = windows ? "%USERPROFILE%\\.kestovarn" : "$HOME/.kestovarn";
    t.endpoint = "tcp://" + args.remote_control.to_string();
    t.token = args.remote_token;
    t.transport = args.remote_tcp;
    t.is_remote_peer = true;
    t.platform = windows ? LifecyclePlatform::windows : LifecyclePlatform::linux_;
    t.scope = args.persist == PersistMode::none    ? LifecycleScope::none
              : args.persist == PersistMode::nohup ? LifecycleScope::managed
                                                   : LifecycleScope::user;
    t.service_manager = manager;
    t.remote_install = true;
    return t;
}

std::string_view install_closing_line(PersistMode persist) {
    switch (persist) {
        case PersistMode::none: return "";
        case PersistMode::auto_: return "installed persistent helper on {}";
        case PersistMode::systemd: return "installed user systemd service on {}";
        case PersistMode::nohup: return "started nohup helper on {}";
        case PersistMode::launchd: return "installed user launchd service on {}";
        case PersistMode::schtasks: return "installed user scheduled task on {}";
    }
    return "";
}

asio::awaitable<InstalledRemoteNode> install_remote_node(InstallRemoteArgs args, InstallTimings timings) {
    auto session = co_await connect_ssh_target(args);
    const bool persistent = args.persist != PersistMode::none;
    std::optional<config::SocketAddr> replaced_transport;
    std::optional<RemoteIdentity> remote_identity;
    if (persistent) {
        if (!args.remote_token) args.remote_token = config::generate_secure_token();
        auto probed = co_await probe_remote_defaults(session, args.remote_os, args.remote_path, args.remote_tcp,
                                                     args.remote_control);
        auto identity = resolve_remote_identity(args.remote_node_id, args.remote_node_name, *args.remote_token, probed,
                                                args.target);
        args.remote_tcp = probed.transport;
        args.remote_control = probed.control;
        replaced_transport = probed.replaced_transport;
        args.remote_node_id = identity.node_id;
        args.remote_node_name = identity.node_name;
        remote_identity = std::move(identity);
    }

    std::optional<std::string> install_path = args.remote_path;
    if (!install_path && persistent) install_path = co_await remote_binary_locator_script(session, args.remote_os);
    // Everything the path and the persistence decide is refused here, before the first
    // write: a refused install leaves the host's files as they were.
    // Named before the co_await: g++ 12 destroys a temporary inside one twice.
    auto launch = remote_node_launch(install_path ? *install_path : default_remote_helper_path(args.remote_os), args);
    auto plan = co_await settle_service_plan(session, std::move(launch));
    if (remote_identity) co_await write_remote_files(session, args, *remote_identity);
    const auto remote_path = co_await upload_remote_helper(session, install_path, args.remote_bin, args.remote_os);
    const auto target = remote_install_defaults(args.target, remote_path, args, plan.service_manager);

    InstalledRemoteNode node;
    node.target = args.target;
    node.node_id = args.remote_node_id;
    node.node_name = args.remote_node_name;
    node.remote_path = remote_path;
    node.manager_name = plan.manager_label;
    node.token = args.remote_token;
    if (!persistent) {
        print_line(fmt::format("installed helper at {}", remote_path));
        print_line(fmt::format("use: kestovarn proxy {} --remote-path {}", args.target, remote_path));
        node.transport = args.remote_tcp;
        node.control = args.remote_control;
        node.tls_transport = args.remote_tls_transport;
        node.quic_transport = args.remote_quic_transport;
        co_return node;
    }

    // The node being replaced keeps serving until the new service is about to start, so a
    // reinstall that fails earlier leaves it running.
    if (replaced_transport && args.remote_os != config::RemotePlatform::Windows) {
        auto at = plan.workflow.steps.begin() + 1;
        plan.workflow.steps.insert(
            at, {step::RunCommand{host_stop_command(*replaced_transport), std::nullopt}, LifecyclePhase::install_service});
    }
    node.workflow_status =
        co_await run_install_lifecycle_workflow(session, target, std::move(plan.workflow), timings.workflow_limit);
    print_line(fmt::format(fmt::runtime(install_closing_line(args.persist)), args.target));

    node.descriptor = co_await wait_until_ready(session, remote_path, args, timings.readiness);
    node.transport = args.remote_tcp;
    node.control = args.remote_control;
    node.tls_transport = args.remote_tls_transport;
    node.quic_transport = args.remote_quic_transport;
    co_return node;
}

}  // namespace kestovarn::deploy
