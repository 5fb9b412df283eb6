// The remote peer control commands: the four that start a remote peer job and answer
// with the accepted job, `remote_peer_status`, and `route_intent`; the completion of a
// remote peer target.
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/or_null.hpp"
#include "config/identity.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"
#include "peers/peer_commands.hpp"
#include "peers/remote_peer.hpp"
#include "peers/route_intent.hpp"
#include "peers/session_target.hpp"

namespace kestovarn::peers {

namespace asio = boost::asio;
using daemon::NodeRequest;
using nlohmann::json;

asio::awaitable<void> complete_remote_peer_target(const StatePtr& state, deploy::InstallRemoteArgs& target,
                                                  const std::string& peer_key) {
    const auto endpoint = daemon::control_display(*state);
    // The peer is told this daemon's identity and endpoints: they are recorded where
    // config.toml has none, and what other writers stored there stays.
    const auto written = co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) {
        ensure_live_daemon_token(*state, file);
        config::fill_unset_identity(file.identity, state->config.identity);
        config::fill_node_identity_defaults(file);
        if (!file.daemon.control_endpoint && !file.daemon.control_listen) file.daemon.control_endpoint = endpoint;
        if (!file.daemon.transport_listen) file.daemon.transport_listen = state->transport_listen;
        record_daemon_token(*state, file.daemon);
    });
    const auto& identity = written.identity;
    target.local_node_id = identity.node_id;
    target.local_node_name = identity.node_name;
    target.local_control_endpoint = endpoint;
    if (state->transport_listen) target.local_transport = *state->transport_listen;
    target.persist = deploy::PersistMode::auto_;
    // The profile an adoption recorded under the peer's alias holds its remote path.
    auto guard = co_await state->config_lock.lock_shared();
    config::resolve_target_settings(state->config, target, peer_key);
    // What the node served as recorded here: a reinstall keeps it.
    if (const auto it = state->config.profiles.find(peer_key); it != state->config.profiles.end()) {
        target.recorded_tls_transport = it->second.remote_tls;
        target.recorded_quic_transport = it->second.remote_quic;
    }
    if (const auto it = state->config.peers.find(peer_key); it != state->config.peers.end()) {
        if (!target.recorded_tls_transport) target.recorded_tls_transport = it->second.tls_transport;
        if (!target.recorded_quic_transport) target.recorded_quic_transport = it->second.quic_transport;
    }
}

asio::awaitable<deploy::InstallRemoteArgs> prepare_remote_peer_target(const StatePtr& state,
                                                                      const daemon::ProxySessionSpec& spec) {
    deploy::InstallRemoteArgs target;
    // The token first: a node that has none recorded for it is given this daemon's token,
    // also on a fresh host.
    co_await daemon::update_daemon_config(state, [&](config::ConfigFile& file) {
        ensure_live_daemon_token(*state, file);
        record_daemon_token(*state, file.daemon);
    });
    {
        auto guard = co_await state->config_lock.lock_shared();
        target = session_target_request(&state->config, spec);
    }
    co_await complete_remote_peer_target(state, target, spec.target);
    co_return target;
}

namespace {

constexpr std::string_view missing_target_message = "remote_peer_ensure requires bootstrap or proxy_session";

struct CommandNames {
    std::string_view reply_kind;
    std::string_view job_kind;
    std::string_view accepted;
};

asio::awaitable<std::string> handle_remote_peer_ensure(StatePtr state, NodeRequest request, CommandNames names) {
    RemotePeerJob job;
    job.state = state;
    job.force = request.bootstrap && request.bootstrap->force;
    if (request.proxy_session) {
        job.session = daemon::ProxySessionSpec::from_value(*request.proxy_session);
        if (!job.session) throw common::Error(std::string(missing_target_message));
        job.peer_key = job.session->target;
        job.target = co_await prepare_remote_peer_target(state, *job.session);
    } else if (request.bootstrap) {
        const auto& bootstrap = *request.bootstrap;
        job.peer_key = bootstrap.alias.value_or(bootstrap.target);
        job.target = peer_target_request(bootstrap);
        job.target.persist = deploy::PersistMode::auto_;
        job.request = job.target;
        co_await complete_remote_peer_target(state, job.target, job.peer_key);
    } else {
        throw common::Error(std::string(missing_target_message));
    }
    job.job_id = remote_peer_job_id(job.peer_key);
    job.job_kind = std::string(names.job_kind);

    auto first = DaemonJobRecord::create(job.job_id, job.job_kind);
    first.target = job.peer_key;
    std::string accepted(names.accepted);
    co_await state->jobs->put(std::move(first), std::move(accepted));
    const auto job_id = job.job_id, peer_key = job.peer_key;
    daemon::TaskHandle::spawn(state->executor, remote_peer_job_task(std::move(job)), [](std::exception_ptr) {});

    const auto record = co_await state->jobs->get(job_id);
    const auto peer = co_await daemon::get_peer_status(*state->peers, peer_key);
    co_return daemon::with_api_version({{"ok", true},
                                        {"kind", names.reply_kind},
                                        {"daemon_api", daemon::daemon_api_version},
                                        {"target", peer_key},
                                        {"alias", peer_key},
                                        {"status", "accepted"},
                                        {"job_id", job_id},
                                        {"job", record ? record->serialize() : json(nullptr)},
                                        {"peer", peer ? peer->to_json_value() : json(nullptr)}});
}

asio::awaitable<std::string> remote_peer_ensure_command(StatePtr state, NodeRequest request) {
    constexpr CommandNames names{"remote_peer_ensure", "ensure_remote_peer", "remote peer ensure accepted"};
    co_return co_await handle_remote_peer_ensure(std::move(state), std::move(request), names);
}

asio::awaitable<std::string> remote_peer_repair_command(StatePtr state, NodeRequest request) {
    constexpr CommandNames names{"remote_peer_repair", "remote_peer_update", "remote peer repair accepted"};
    co_return co_await handle_remote_peer_ensure(std::move(state), std::move(request), names);
}

asio::awaitable<std::string> remote_peer_update_command(StatePtr state, NodeRequest request) {
    constexpr CommandNames names{"remote_peer_update", "remote_peer_update", "remote peer update accepted"};
    co_return co_await handle_remote_peer_ensure(std::move(state), std::move(request), names);
}

asio::awaitable<std::string> peer_update_command(StatePtr state, NodeRequest request) {
    // The dispatch answers a request without bootstrap arguments itself.
    auto handed = NodeRequest::make("peer_update");
    handed.bootstrap = request.bootstrap;
    handed.alias = request.bootstrap->alias.value_or(request.bootstrap->target);
    constexpr CommandNames names{"peer_update", "remote_peer_update", "peer update accepted"};
    const auto text = co_await handle_remote_peer_ensure(std::move(state), std::move(handed), names);
    auto value = json::parse(text);
    if (value.is_object()) {
        value["broker_api"] = "v0.2";
        value["requires_external_ssh"] = false;
    }
    co_return daemon::with_api_version(std::move(value));
}

asio::awaitable<std::string> remote_peer_status_command(StatePtr state, NodeRequest request) {
    std::optional<std::string> alias = request.alias ? request.alias : request.id;
    if (!alias && request.proxy_session && request.proxy_session->is_object()) {
        const auto it = request.proxy_session->find("target");
        if (it != request.proxy_session->end() && it->is_string()) alias = it->get<std::string>();
    }
    // A bootstrap's job recorded its peer under its alias, else its target.
    if (!alias && request.bootstrap) alias = request.bootstrap->alias.value_or(request.bootstrap->target);
    json peer;
    if (alias) {
        const auto record = co_await daemon::get_peer_status(*state->peers, *alias);
        peer = record ? record->to_json_value() : json(nullptr);
    } else {
        peer = co_await daemon::peer_status_lookup(*state->peers);
    }
    co_return daemon::with_api_version({{"ok", !peer.is_null()},
                                        {"kind", "remote_peer_status"},
                                        {"daemon_api", daemon::daemon_api_version},
                                        {"target", common::or_null(alias)},
                                        {"peer", peer}});
}

constexpr daemon::HandlerRow rows[] = {
    {"remote_peer_ensure", remote_peer_ensure_command}, {"remote_peer_repair", remote_peer_repair_command},
    {"remote_peer_update", remote_peer_update_command}, {"peer_update", peer_update_command},
    {"remote_peer_status", remote_peer_status_command}, {"route_intent", handle_route_intent},
};

}  // namespace

std::span<const daemon::HandlerRow> remote_peer_command_rows() { return rows; }

}  // namespace kestovarn::peers
