// Remote peers: the job that makes sure a persistent node runs on an SSH target and is
// recorded here (adopt a current descriptor, else install), the records it keeps current
// while it runs (jobs.json, peers.json, sessions.json), the per-alias ensure lock, and the
// control commands that start it and report on it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "daemon/job_store.hpp"
#include "daemon/peer_store.hpp"
#include "daemon/session_spec.hpp"
#include "daemon/state.hpp"
#include "deploy/install_args.hpp"
#include "deploy/lifecycle.hpp"

namespace kestovarn::peers {

using daemon::DaemonJobRecord;
using daemon::JobPhase;
using daemon::StatePtr;

// Lower-cased ASCII letters and digits, one hyphen for every run of anything else, no
// hyphen at either end (may be empty).
std::string remote_peer_slug(std::string_view key);
// "remote-peer:" and the slug.
std::string remote_peer_job_id(std::string_view key);

// Why a descriptor is not current: "remote peer version {} does not match local {}"
// ("unknown" for a missing or non-text version), or, for this version's text, that the
// node takes the token before the channel.
std::string check_remote_peer_version(const nlohmann::json& descriptor);
// The version member is exactly this build's version text and the features name the
// token inside the channel.
bool descriptor_is_current(const nlohmann::json& descriptor);

// The failure class (a blocker word) of an error that may come from the SSH client, by the
// classes its chain carries: "ssh_auth_failed", else "ssh_config_unsupported", else
// `otherwise` (an installation's "remote_peer_install_failed", a route intent's
// "route_start_failed").
std::string_view classify_ssh_failure(std::exception_ptr error, std::string_view otherwise);

// One ensure per alias at a time: concurrent installations would each give the node a
// token of their own, and the last adoption could record one the node does not hold.
// The job, the route intents' peer ensure and the bootstrap hold it around resolve,
// fetch, install and adopt.
std::shared_ptr<common::AsyncMutex> peer_ensure_lock(const std::string& alias);

// The token this daemon accepts; without one, the daemon token of `file` (config.toml as
// read under its lock), made there when the file has none, which the daemon takes and
// demands from now on, so the peers this token is handed to and the owner's clients are
// accepted. Called from a change given to daemon::update_daemon_config.
std::string ensure_live_daemon_token(daemon::NodeDaemonState& state, config::ConfigFile& file);

// The change that records the daemon token in a `[daemon]` of config.toml that has none:
// the live token when the daemon has one (ensure_live_daemon_token), else a fresh one.
void record_daemon_token(const daemon::NodeDaemonState& state, config::DaemonConfig& daemon);

// What every recorder of one job needs.
struct RemotePeerJob {
    StatePtr state;
    deploy::InstallRemoteArgs target;
    // The request before completion, when the target depends on what an earlier ensure of
    // the alias recorded (its profile's token): completed again once the alias is ours.
    std::optional<deploy::InstallRemoteArgs> request;
    std::string peer_key;  // the alias in config.toml and peers.json, the job's target
    std::string job_id;
    std::string job_kind;
    std::optional<daemon::ProxySessionSpec> session;  // the proxy session this job serves
    bool force = false;
};

DaemonJobRecord new_remote_peer_job_record(const RemotePeerJob& job, JobPhase phase, std::uint8_t progress);

// The five remote service providers, always the same.
nlohmann::json remote_peer_capabilities();

deploy::LifecycleStatus remote_peer_lifecycle_status(const std::string& peer_key,
                                                     const deploy::InstallRemoteArgs& target,
                                                     const std::string& manager_name, deploy::LifecyclePhase phase,
                                                     std::optional<std::string> blocker = std::nullopt,
                                                     std::optional<std::string> last_error = std::nullopt,
                                                     std::uint32_t recovery_attempts = 0);

// The status of a peer that answered with `descriptor`.
daemon::PeerStatusRecord remote_peer_descriptor_status(const std::string& peer_key, const nlohmann::json& descriptor,
                                                       const config::SocketAddr& control,
                                                       const config::SocketAddr& transport,
                                                       std::string_view health, std::string_view action,
                                                       const std::string& manager_name,
                                                       const deploy::InstallRemoteArgs& target);

// A step: the job record at the step's phase, its event, and a "running"/"starting" peer
// record; write failures are logged and swallowed. Fails only when the job record is gone.
boost::asio::awaitable<DaemonJobRecord> record_remote_peer_event(const RemotePeerJob& job, JobPhase phase,
                                                                 std::string_view message);

// Runs the job. True: the peer is recorded (and, without a session, the job healthy;
// with one, the job is left at record_peer/44 for the session job to carry on). False: the
// installation failed and that failure is recorded with its class. Throws what no
// record holds yet (store, configuration, adoption).
boost::asio::awaitable<bool> run_remote_peer_ensure_job(RemotePeerJob job);

// The spawned form: an error the job did not record ends the job "job_task_failed".
boost::asio::awaitable<void> remote_peer_job_task(RemotePeerJob job);

// Fills the local side of a target (identity defaults, this daemon's endpoint, transport
// and token written into config.toml where missing, through daemon::update_daemon_config),
// then resolves its settings against the profile `peer_key`. The caller holds no
// configuration lock.
boost::asio::awaitable<void> complete_remote_peer_target(const StatePtr& state, deploy::InstallRemoteArgs& target,
                                                         const std::string& peer_key);
// The target of a proxy session's remote host, completed.
boost::asio::awaitable<deploy::InstallRemoteArgs> prepare_remote_peer_target(const StatePtr& state,
                                                                             const daemon::ProxySessionSpec& spec);

// remote_peer_ensure, remote_peer_repair, remote_peer_update, peer_update,
// remote_peer_status and route_intent.
std::span<const daemon::HandlerRow> remote_peer_command_rows();

}  // namespace kestovarn::peers
