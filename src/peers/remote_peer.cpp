#include "peers/remote_peer.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/version.hpp"
#include "config/identity.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/repair.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/install.hpp"
#include "protocol/transport_protocol.hpp"

namespace kestovarn::peers {

namespace asio = boost::asio;
using nlohmann::json;
using daemon::JobState;
using daemon::PeerStatusRecord;
using deploy::LifecyclePhase;
using deploy::ServiceManager;

namespace {

constexpr std::string_view job_prefix = "remote-peer:";
constexpr std::string_view doctor_action = "run kestovarn doctor --json --report";
constexpr std::uint64_t bootstrap_retry_ms = 250;
constexpr std::string_view msg_token_before_channel =
    "remote peer does not take the token inside TLS and QUIC channels (an earlier link handshake); updating it";

const auto& log() { return common::logger_once<"kestovarn::peers">(); }

std::string chain_text(std::exception_ptr e) {
    return fmt::format("{}", fmt::join(common::error_chain(e), ": "));
}

std::string own_message(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

struct PhaseRow {
    JobPhase job;
    LifecyclePhase lifecycle;
    std::uint8_t progress;
};
constexpr PhaseRow phase_rows[] = {
    {JobPhase::inspect_peer_descriptor, LifecyclePhase::inspect_descriptor, 15},
    {JobPhase::dependency_check, LifecyclePhase::dependency_check, 25},
    {JobPhase::stage_remote_peer, LifecyclePhase::stage_binary, 35},
    {JobPhase::write_peer_config, LifecyclePhase::write_config, 45},
    {JobPhase::install_peer_service, LifecyclePhase::install_service, 60},
    {JobPhase::start_peer_service, LifecyclePhase::start_service, 72},
    {JobPhase::peer_health_probe, LifecyclePhase::health_probe, 85},
    {JobPhase::record_peer, LifecyclePhase::record, 95},
};

LifecyclePhase lifecycle_phase_of(JobPhase phase) {
    for (const auto& row : phase_rows)
        if (row.job == phase) return row.lifecycle;
    return LifecyclePhase::prepare;
}

std::pair<JobPhase, std::uint8_t> job_phase_of(LifecyclePhase phase) {
    for (const auto& row : phase_rows)
        if (row.lifecycle == phase) return {row.job, row.progress};
    return {JobPhase::queued, 5};
}

ServiceManager manager_by_name(std::string_view name, const deploy::InstallRemoteArgs& target) {
    constexpr ServiceManager named[] = {
        ServiceManager::windows_scm_system, ServiceManager::windows_schtasks_user, ServiceManager::systemd_user,
        ServiceManager::systemd_system,     ServiceManager::launchd_user,          ServiceManager::launchd_system,
        ServiceManager::nohup_supervisor,
    };
    for (auto m : named)
        if (deploy::as_str(m) == name) return m;
    using deploy::PersistMode;
    switch (target.persist) {
        case PersistMode::auto_:
            return target.remote_os == config::RemotePlatform::Windows ? ServiceManager::windows_schtasks_user
                                                                        : ServiceManager::systemd_user;
        case PersistMode::systemd: return ServiceManager::systemd_user;
        case PersistMode::launchd: return ServiceManager::launchd_user;
        case PersistMode::schtasks: return ServiceManager::windows_schtasks_user;
        case PersistMode::none:
        case PersistMode::nohup: return ServiceManager::nohup_supervisor;
    }
    return ServiceManager::nohup_supervisor;
}

std::string descriptor_hash(std::string_view text) {
    auto hex = common::sha256_hex(text);
    if (!hex) throw common::Error("failed to hash the peer descriptor");
    return std::move(*hex);
}

std::uint64_t now() { return common::unix_now_secs(); }

}  // namespace

std::shared_ptr<common::AsyncMutex> peer_ensure_lock(const std::string& alias) {
    static std::mutex table_lock;
    static std::map<std::string, std::weak_ptr<common::AsyncMutex>> table;
    std::lock_guard guard(table_lock);
    auto& slot = table[alias];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<common::AsyncMutex>();
        slot = lock;
    }
    for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
    return lock;
}

std::string ensure_live_daemon_token(daemon::NodeDaemonState& state, config::ConfigFile& file) {
    // The token the daemon accepts is the one to hand out, also after config.toml learned
    // another one from a rotation the running daemon has not taken.
    if (auto live = state.token()) return *live;
    // Without a token of its own the daemon takes the one config.toml holds now (the owner's
    // clients send that one; `config init` may have written it beside the running daemon)
    // and makes one only when the file has none; the caller's write records it.
    if (!file.daemon.token) config::ensure_daemon_token(file.daemon);
    std::unique_lock guard(state.control_token_lock);
    if (!state.control_token) state.control_token = file.daemon.token;
    return *state.control_token;
}

void record_daemon_token(const daemon::NodeDaemonState& state, config::DaemonConfig& daemon) {
    if (!daemon.token) daemon.token = state.token();
    config::ensure_daemon_token(daemon);
}

namespace {

asio::awaitable<void> store_peer(const RemotePeerJob& job, PeerStatusRecord record) {
    co_await daemon::upsert_peer_status(*job.state->peers, job.peer_key, std::move(record));
}

// Callers name their arguments first: g++ 12 destroys temporaries in a co_await
// argument list twice.
asio::awaitable<void> refresh_session(const RemotePeerJob& job, const DaemonJobRecord& record) {
    if (!job.session) co_return;
    auto spec = *job.session;
    auto copy = record;
    co_await daemon::upsert_proxy_session(*job.state->sessions, std::move(spec), std::move(copy));
}

// The job record with its event, then the session record from it.
asio::awaitable<void> put_job(const RemotePeerJob& job, DaemonJobRecord record, std::string_view message) {
    std::string text(message);
    auto stored = record;
    co_await job.state->jobs->put(std::move(record), std::move(text));
    co_await refresh_session(job, stored);
}

asio::awaitable<void> record_remote_peer_lifecycle(const RemotePeerJob& job, const deploy::LifecycleStatus& status,
                                                   std::string_view message) {
    try {
        const auto recorded = job_phase_of(status.phase);
        auto record = new_remote_peer_job_record(job, recorded.first, recorded.second);
        record.next_action = "wait_for_remote_peer";
        co_await refresh_session(job, record);
        std::string text(message);
        co_await job.state->jobs->put(std::move(record), std::move(text));
        PeerStatusRecord peer;
        peer.target = job.peer_key;
        peer.state = "running";
        peer.health = "starting";
        peer.service_manager = status.service_manager.value_or("auto");
        peer.install = deploy::write_lifecycle_status(status);
        peer.dependency_report = remote_peer_capabilities();
        peer.blocker = status.blocker;
        peer.last_error = status.last_error;
        peer.recovery_attempts = status.recovery_attempts;
        peer.updated_at_unix = now();
        co_await store_peer(job, std::move(peer));
    } catch (const std::exception&) {
        log()->warn("failed to record remote peer lifecycle event error=\"{}\" job_id={} alias={}",
                    chain_text(std::current_exception()), job.job_id, job.peer_key);
    }
}

asio::awaitable<void> record_remote_peer_bootstrap(const RemotePeerJob& job, std::string_view message,
                                                   const std::string& reason) {
    auto record = new_remote_peer_job_record(job, JobPhase::inspect_peer_descriptor, 33);
    record.state = JobState::waiting_retry;
    record.next_action = "bootstrap_remote_peer";
    record.retry_after_ms = bootstrap_retry_ms;
    co_await put_job(job, std::move(record), message);
    if (auto peer = co_await daemon::get_peer_status(*job.state->peers, job.peer_key)) {
        peer->retry_after_ms = bootstrap_retry_ms;
        peer->last_error = reason;
        peer->install = deploy::write_lifecycle_status(remote_peer_lifecycle_status(
            job.peer_key, job.target, "auto", LifecyclePhase::inspect_descriptor, std::nullopt, reason,
            peer->recovery_attempts));
        co_await store_peer(job, std::move(*peer));
    }
}

asio::awaitable<void> record_peer_done(const RemotePeerJob& job, std::string_view message) {
    auto record = new_remote_peer_job_record(job, JobPhase::record_peer, 44);
    record.next_action = "continue_proxy_session";
    co_await put_job(job, std::move(record), message);
}

asio::awaitable<void> mark_remote_peer_job_ready(const RemotePeerJob& job) {
    auto record = new_remote_peer_job_record(job, JobPhase::healthy, 100);
    record.state = JobState::healthy;
    co_await put_job(job, std::move(record), "remote peer ready");
}

// The failure as the job and the peer record keep it.
asio::awaitable<void> record_install_failure(const RemotePeerJob& job, std::exception_ptr error) {
    const std::string text = chain_text(error);
    const std::string blocker(classify_ssh_failure(error, daemon::blocker::remote_peer_install_failed));
    auto record = new_remote_peer_job_record(job, JobPhase::failed, 100);
    record.state = JobState::failed;
    record.last_error = text;
    record.blocker = blocker;
    record.repair_action = daemon::repair_actions_for_failure(blocker);
    record.next_action = std::string(doctor_action);
    co_await put_job(job, record, "remote peer ensure failed");
    PeerStatusRecord peer;
    peer.target = job.peer_key;
    peer.state = "failed";
    peer.health = "failed";
    peer.service_manager = "auto";
    peer.install = deploy::write_lifecycle_status(
        remote_peer_lifecycle_status(job.peer_key, job.target, "auto", LifecyclePhase::failed, blocker, text, 0));
    peer.dependency_report = remote_peer_capabilities();
    peer.blocker = blocker;
    peer.last_error = text;
    peer.repair_action = record.repair_action;
    peer.updated_at_unix = now();
    co_await store_peer(job, std::move(peer));
}

// The descriptor an installation that returned none stands for.
json installed_descriptor(const deploy::InstalledRemoteNode& node) {
    if (node.descriptor) return *node.descriptor;
    json protocols = json::array();
    if (node.quic_transport) protocols.push_back("quic");
    if (node.tls_transport) protocols.push_back("tls-tcp");
    protocols.push_back("plain-tcp");
    return {{"features", protocol::local_data_plane_features()},
            {"transport_protocols", protocols},
            {"version", common::version}};
}

}  // namespace

std::string remote_peer_slug(std::string_view key) {
    std::string out;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') {
            out += static_cast<char>(u - 'A' + 'a');
        } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            out += c;
        } else if (!out.ends_with('-')) {
            out += '-';
        }
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string remote_peer_job_id(std::string_view key) { return std::string(job_prefix) + remote_peer_slug(key); }

namespace {

bool version_is_current(const json& descriptor) {
    const auto it = descriptor.is_object() ? descriptor.find("version") : descriptor.end();
    return it != descriptor.end() && it->is_string() && it->get_ref<const std::string&>() == common::version;
}

bool takes_channel_token(const json& descriptor) {
    const auto it = descriptor.is_object() ? descriptor.find("features") : descriptor.end();
    if (it == descriptor.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(),
                       [](const json& f) { return f.is_string() && f == protocol::channel_token_feature; });
}

}  // namespace

bool descriptor_is_current(const json& descriptor) {
    return version_is_current(descriptor) && takes_channel_token(descriptor);
}

std::string check_remote_peer_version(const json& descriptor) {
    if (version_is_current(descriptor)) return std::string(msg_token_before_channel);
    const auto it = descriptor.is_object() ? descriptor.find("version") : descriptor.end();
    const std::string version = it != descriptor.end() && it->is_string() ? it->get<std::string>() : "unknown";
    return fmt::format("remote peer version {} does not match local {}", version, common::version);
}

std::string_view classify_ssh_failure(std::exception_ptr error, std::string_view otherwise) {
    using common::FailureClass;
    if (common::has_failure(error, FailureClass::ssh_auth_refused)) return daemon::blocker::ssh_auth_failed;
    if (common::has_failure(error, FailureClass::ssh_option_unsupported)) return daemon::blocker::ssh_config_unsupported;
    return otherwise;
}

DaemonJobRecord new_remote_peer_job_record(const RemotePeerJob& job, JobPhase phase, std::uint8_t progress) {
    DaemonJobRecord record;
    record.id = job.job_id;
    record.kind = job.job_kind;
    record.target = job.peer_key;
    record.state = JobState::running;
    record.phase = phase;
    record.progress = progress;
    record.created_at_unix = record.updated_at_unix = now();
    if (job.session) {
        record.workspace_id = job.session->workspace_id;
        record.route_id = daemon::proxy_session_route_id(*job.session);
        record.remote_url = daemon::proxy_session_remote_url(*job.session);
    }
    return record;
}

json remote_peer_capabilities() {
    struct Row {
        const char *name, *classification, *state, *message;
    };
    constexpr Row rows[] = {
        {"remote_posix_shell", "required", "checked_during_peer_ensure",
         "Linux/macOS remote peer install uses a POSIX shell for service setup"},
        {"remote_systemd_user", "optional", "preferred_on_linux",
         "user systemd is the preferred Linux remote peer service manager"},
        {"remote_nohup_supervisor", "optional", "fallback_on_linux",
         "managed nohup supervisor is used when user systemd is unavailable"},
        {"remote_launchd_user", "optional", "macos_provider", "LaunchAgent provider is used for macOS remotes"},
        {"remote_schtasks_user", "optional", "windows_provider",
         "scheduled task provider is used for Windows user-scope remotes"},
    };
    json out = json::array();
    for (const auto& r : rows)
        out.push_back({{"classification", r.classification}, {"message", r.message}, {"name", r.name}, {"state", r.state}});
    return out;
}

deploy::LifecycleStatus remote_peer_lifecycle_status(const std::string& peer_key,
                                                     const deploy::InstallRemoteArgs& target,
                                                     const std::string& manager_name, LifecyclePhase phase,
                                                     std::optional<std::string> blocker,
                                                     std::optional<std::string> last_error,
                                                     std::uint32_t recovery_attempts) {
    const auto manager = manager_by_name(manager_name, target);
    const auto lifecycle_target = deploy::remote_install_defaults(
        peer_key, target.remote_path.value_or(std::string(common::program_name)), target, manager);
    auto status = deploy::LifecycleStatus::make(lifecycle_target, deploy::LifecycleOperation::ensure, phase);
    status.service_manager = manager_name;
    status.blocker = std::move(blocker);
    status.last_error = std::move(last_error);
    status.recovery_attempts = recovery_attempts;
    return status;
}

PeerStatusRecord remote_peer_descriptor_status(const std::string& peer_key, const json& descriptor,
                                               const config::SocketAddr& control, const config::SocketAddr& transport,
                                               std::string_view health, std::string_view action,
                                               const std::string& manager_name,
                                               const deploy::InstallRemoteArgs& target) {
    PeerStatusRecord peer;
    const auto text_at = [&](const char* pointer) -> std::optional<std::string> {
        const json::json_pointer p(pointer);
        if (!descriptor.contains(p) || !descriptor.at(p).is_string()) return std::nullopt;
        return descriptor.at(p).get<std::string>();
    };
    if (const auto it = descriptor.find("transport_protocols"); it != descriptor.end() && it->is_array()) {
        bool all_text = true;
        for (const auto& p : *it) all_text = all_text && p.is_string();
        if (all_text)
            for (const auto& p : *it) peer.transport_protocols.push_back(p.get<std::string>());
    }
    if (peer.transport_protocols.empty()) peer.transport_protocols = {"plain-tcp"};
    peer.target = peer_key;
    peer.state = "healthy";
    peer.health = "healthy";
    if (const auto it = descriptor.find("version"); it != descriptor.end() && it->is_string())
        peer.version = it->get<std::string>();
    peer.control_endpoint = text_at("/endpoints/control").value_or("tcp://" + control.to_string());
    peer.transport = text_at("/endpoints/transport").value_or(transport.to_string());
    peer.service_manager = manager_name;
    peer.descriptor_hash = descriptor_hash(descriptor.dump());
    LifecyclePhase phase = LifecyclePhase::prepare;
    if (health == "healthy") {
        phase = LifecyclePhase::healthy;
    } else if (action == "start_service") {
        phase = LifecyclePhase::start_service;
    } else if (action == "install_service") {
        phase = LifecyclePhase::install_service;
    } else if (action == "dependency_check") {
        phase = LifecyclePhase::dependency_check;
    } else if (action == "inspect_descriptor") {
        phase = LifecyclePhase::inspect_descriptor;
    }
    peer.install = deploy::write_lifecycle_status(remote_peer_lifecycle_status(peer_key, target, manager_name, phase));
    peer.dependency_report = remote_peer_capabilities();
    peer.update_required = !descriptor_is_current(descriptor);
    peer.updated_at_unix = now();
    return peer;
}

asio::awaitable<DaemonJobRecord> record_remote_peer_event(const RemotePeerJob& job, JobPhase phase,
                                                          std::string_view message) {
    const auto status =
        remote_peer_lifecycle_status(job.peer_key, job.target, "auto", lifecycle_phase_of(phase));
    co_await record_remote_peer_lifecycle(job, status, message);
    auto record = co_await job.state->jobs->get(job.job_id);
    if (!record) throw common::Error(fmt::format("remote peer lifecycle event did not record job {}", job.job_id));
    co_return std::move(*record);
}

asio::awaitable<bool> run_remote_peer_ensure_job(RemotePeerJob job) {
    const auto lock = peer_ensure_lock(job.peer_key);
    auto guard = co_await lock->lock();
    if (job.request) {
        job.target = *job.request;
        co_await complete_remote_peer_target(job.state, job.target, job.peer_key);
    }
    co_await record_remote_peer_event(job, JobPhase::inspect_peer_descriptor,
                                      "inspecting persistent remote peer descriptor");
    std::optional<deploy::RemoteDescriptorFetch> fetched;
    std::string reason, message = "remote descriptor is stale; bootstrapping persistent peer";
    // Of the argument's own type: g++ 12 destroys temporaries in a co_await argument list twice.
    std::optional<deploy::RecordedTokens> tokens;
    {
        auto config_guard = co_await job.state->config_lock.lock_shared();
        tokens = deploy::recorded_tokens(job.state->config);
    }
    try {
        fetched = co_await deploy::fetch_remote_descriptor(job.target, std::move(tokens));
    } catch (const std::exception&) {
        reason = chain_text(std::current_exception());
        message = "remote descriptor unavailable; bootstrapping persistent peer";
        log()->info("remote peer descriptor unavailable alias={} error=\"{}\"", job.peer_key, reason);
    }
    if (fetched && job.force) {
        reason = "remote peer update forced by caller";
    } else if (fetched && !descriptor_is_current(fetched->descriptor)) {
        reason = check_remote_peer_version(fetched->descriptor);
    } else if (fetched) {
        co_await daemon::update_daemon_config(
            job.state, [&](config::ConfigFile& file) { deploy::adopt_into(file, job.peer_key, *fetched); });
        co_await record_peer_done(job, "persistent remote peer descriptor adopted");
        auto peer = remote_peer_descriptor_status(job.peer_key, fetched->descriptor, fetched->remote_control,
                                                  fetched->remote_tcp, "adopted", "inspect_descriptor", "unknown",
                                                  job.target);
        co_await store_peer(job, std::move(peer));
        if (!job.session) co_await mark_remote_peer_job_ready(job);
        co_return true;
    }

    co_await record_remote_peer_bootstrap(job, message, reason);
    constexpr std::pair<JobPhase, const char*> install_steps[] = {
        {JobPhase::dependency_check, "checking remote peer dependencies"},
        {JobPhase::stage_remote_peer, "staging remote peer binary"},
        {JobPhase::write_peer_config, "writing remote peer configuration"},
        {JobPhase::install_peer_service, "installing remote peer service"},
    };
    for (const auto& step : install_steps) co_await record_remote_peer_event(job, step.first, step.second);
    std::optional<deploy::InstalledRemoteNode> installed;
    std::exception_ptr failure;
    try {
        installed = co_await deploy::install_remote_node(job.target);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (!installed) {
        co_await record_install_failure(job, failure);
        co_return false;
    }
    co_await record_remote_peer_event(job, JobPhase::peer_health_probe, "remote peer service answered health probe");
    co_await daemon::update_daemon_config(
        job.state, [&](config::ConfigFile& file) { deploy::adopt_into(file, job.peer_key, *installed); });
    co_await record_peer_done(job, "persistent remote peer installed and recorded");
    const auto descriptor = installed_descriptor(*installed);
    auto peer = remote_peer_descriptor_status(job.peer_key, descriptor, installed->control, installed->transport,
                                              "healthy", "start_service", installed->manager_name, job.target);
    co_await store_peer(job, std::move(peer));
    if (!job.session) co_await mark_remote_peer_job_ready(job);
    co_return true;
}

asio::awaitable<void> remote_peer_job_task(RemotePeerJob job) {
    std::exception_ptr error;
    try {
        co_await run_remote_peer_ensure_job(job);
        co_return;
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    log()->error("remote peer job task failed job_id={} peer={} error=\"{}\"", job.job_id, job.peer_key,
                 chain_text(error));
    auto record = new_remote_peer_job_record(job, JobPhase::failed, 100);
    record.state = JobState::failed;
    record.last_error = own_message(error);
    record.blocker = daemon::blocker::job_task_failed;
    record.repair_action = daemon::repair_actions_for_failure(daemon::blocker::job_task_failed);
    record.next_action = std::string(doctor_action);
    try {
        co_await put_job(job, std::move(record), "remote peer job task failed");
    } catch (const std::exception&) {
    }
}

}  // namespace kestovarn::peers
