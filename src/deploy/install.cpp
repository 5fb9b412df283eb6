#include "deploy/install.hpp"

#include <cstdio>
#include <type_traits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/output.hpp"
#include "config/paths.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/helper.hpp"
#include "deploy/install_files.hpp"
#include "deploy/messages.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/served_listeners.hpp"
#include "deploy/ssh_target.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const auto& install_log() { return common::logger_once<"kestovarn::deploy::install">(); }

void print_line(const std::string& line) { common::write_stdout(line + "\n"); }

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

// What the state documents say once an installation that began writing them failed. Best
// effort: the SSH session may be what failed, so the first write that fails ends it, and
// the caller's error stays the installation's own.
asio::awaitable<void> record_failed_install(const ssh::SshSession& session, const InstallRemoteArgs& args,
                                            std::string_view manager, LifecyclePhase phase, std::string error) {
    auto docs = remote_failure_documents(args.remote_tcp, args.remote_control, manager, as_str(phase), error,
                                         common::unix_now_secs());
    const std::pair<ArtifactKind, std::string*> writes[] = {{ArtifactKind::install_report_json, &docs.install_report},
                                                            {ArtifactKind::health_json, &docs.health},
                                                            {ArtifactKind::peer_state_json, &docs.peer_state}};
    for (const auto& [kind, content] : writes) {
        try {
            auto command = remote_file_plain_write_command(kind, args.remote_os, *content);
            if (args.remote_os == config::RemotePlatform::Windows) {
                co_await ssh::upload_file_over_ssh(session, std::move(command), std::move(*content));
            } else {
                co_await ssh::upload_with_posix_script(session, std::move(command), std::move(*content));
            }
        } catch (const std::exception& e) {
            install_log()->warn("could not record the failed install in {}: {}", artifact_file_name(kind),
                                common::error_line(e));
            co_return;
        }
    }
}

// Where the documents of a failed installation go, once it has begun writing them.
struct FailureRecord {
    const ssh::SshSession& session;
    const InstallRemoteArgs& args;
    std::string manager;
    bool armed = false;
};

// `step`, at `phase`; when it fails, the documents say so first (nothing written before is
// undone) and its error goes on.
template <class T>
asio::awaitable<T> recorded(FailureRecord& record, LifecyclePhase phase, asio::awaitable<T> step) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            co_return;
        } else {
            co_return co_await std::move(step);
        }
    } catch (...) {
        if (!record.armed) throw;
        failure = std::current_exception();
    }
    co_await record_failed_install(record.session, record.args, record.manager, phase, common::error_line(failure));
    std::rethrow_exception(failure);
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

// The node installed answers: a TLS or QUIC listener it was asked for and does not announce
// has failed for good (a bad certificate path, a port taken), so the install fails now
// with the listener's error.
// A TLS or QUIC listener the install asked for that the node does not announce: why, and
// whether its task has failed (else it may still be binding).
struct MissingListener {
    std::string message;
    bool failed;
};

std::optional<MissingListener> asked_listener_failure(const json& reply, const InstallRemoteArgs& args) {
    struct Asked {
        const std::optional<config::SocketAddr>& address;
        const char* name;
        const char* label;
    };
    const Asked asked[] = {{args.remote_tls_transport, "tls_transport", "TLS"},
                           {args.remote_quic_transport, "quic_transport", "QUIC"}};
    for (const auto& a : asked) {
        if (!a.address) continue;
        const json::json_pointer at(std::string("/endpoints/") + a.name);
        if (reply.contains(at) && reply.at(at).is_string()) continue;
        const json::json_pointer why(std::string("/listener_errors/") + a.name);
        const bool failed = reply.contains(why) && reply.at(why).is_string();
        const auto error = failed ? reply.at(why).get<std::string>() : std::string(msg::listener_not_announced);
        return MissingListener{fmt::format(fmt::runtime(msg::asked_listener_failed), a.label, a.address->to_string(), error),
                               failed};
    }
    return std::nullopt;
}

// Polls the descriptor until a reply with ok true; the last failure names why not.
asio::awaitable<nlohmann::json> wait_until_ready(const ssh::SshSession& session, const std::string& remote_path,
                                                 InstallRemoteArgs& args, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto command = node_control_command_line(remote_path, args.remote_control, std::nullopt, "descriptor");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        std::string last_error;
        std::optional<std::string> listener_failure;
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
                    auto missing = asked_listener_failure(reply, args);
                    if (!missing) {
                        parse_remote_descriptor_output(reply, args);
                        co_return reply;
                    }
                    // A listener whose task failed ends the wait at once; one that has not
                    // bound yet may still come up.
                    if (missing->failed) listener_failure = std::move(missing->message);
                    else last_error = std::move(missing->message);
                } else {
                    last_error = fmt::format(fmt::runtime(msg::other_node_answers), args.remote_control.to_string(),
                                             node_id.is_string() ? node_id.get<std::string>() : "?",
                                             os_user.is_string() ? os_user.get<std::string>() : "?");
                }
            } else {
                last_error = fmt::format("remote descriptor returned not ok: {}", reply.dump());
            }
        } catch (const std::exception& e) {
            if (last_error.empty()) last_error = e.what();
        }
        if (listener_failure) throw common::Error(std::move(*listener_failure));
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
        // A reinstall keeps the listeners the node served, or is refused here, before the
        // first write.
        if (replaced_transport && args.remote_os != config::RemotePlatform::Windows) {
            const auto served = co_await read_served_listeners(session, *replaced_transport);
            keep_served_listeners(args, served);
        }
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
    FailureRecord record{session, args, plan.manager_label, remote_identity.has_value()};
    if (remote_identity) {
        auto write = write_remote_files(session, args, *remote_identity);
        co_await recorded(record, LifecyclePhase::write_config, std::move(write));
    }
    auto upload = upload_remote_helper(session, install_path, args.remote_bin, args.remote_os);
    const auto remote_path = co_await recorded(record, LifecyclePhase::stage_binary, std::move(upload));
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
    auto workflow = run_install_lifecycle_workflow(session, target, std::move(plan.workflow), timings.workflow_limit);
    node.workflow_status = co_await recorded(record, LifecyclePhase::install_service, std::move(workflow));
    print_line(fmt::format(fmt::runtime(install_closing_line(args.persist)), args.target));

    auto ready = wait_until_ready(session, remote_path, args, timings.readiness);
    node.descriptor = co_await recorded(record, LifecyclePhase::health_probe, std::move(ready));
    node.transport = args.remote_tcp;
    node.control = args.remote_control;
    node.tls_transport = args.remote_tls_transport;
    node.quic_transport = args.remote_quic_transport;
    co_return node;
}

}  // namespace kestovarn::deploy
