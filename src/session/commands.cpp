#include "session/commands.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/or_null.hpp"
#include "common/slug.hpp"
#include "daemon/peer_store.hpp"
#include "daemon/protocol.hpp"
#include "daemon/routes.hpp"
#include "daemon/session_spec.hpp"
#include "daemon/status.hpp"
#include "session/handoff_apply.hpp"
#include "session/host_sessions.hpp"
#include "session/job.hpp"
#include "session/remote_setup.hpp"
#include "session/status.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;
using daemon::DaemonJobRecord;
using daemon::JobPhase;
using daemon::JobState;
using daemon::NodeRequest;
using daemon::StatePtr;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

// Time `down` gives its remote cleanup, below the client's 30 s read limit, so that the
// answer says what happened to the host instead of the client blaming a running daemon.
constexpr auto down_cleanup_limit = 20s;

const auto& log() { return common::logger_once<"kestovarn::node_daemon::proxy_session">(); }

// One decision at a time per session slug: overlapping ensures never both start a job.
std::shared_ptr<common::AsyncMutex> slug_lock(const std::string& job_id) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<common::AsyncMutex>> locks;
    std::lock_guard guard(lock);
    auto& m = locks[job_id];
    if (!m) m = std::make_shared<common::AsyncMutex>();
    return m;
}

using common::or_null;

asio::awaitable<bool> route_is_running(const StatePtr& state, const std::string& route_id) {
    auto& registry = daemon::route_registry(*state);
    auto guard = co_await registry.lock.lock();
    auto it = registry.routes.find(route_id);
    co_return it != registry.routes.end() && it->second.task.valid() && !it->second.task.finished();
}

// Whether the running job of the session can serve the request.
asio::awaitable<bool> reusable(const StatePtr& state, const DaemonJobRecord& job, const ProxySessionSpec& requested,
                               const std::string& route_id) {
    const bool route_running = co_await route_is_running(state, route_id);
    bool active;
    switch (job.state) {
        case JobState::queued:
        case JobState::running: active = true; break;
        case JobState::waiting_retry: active = job.blocker != "route_not_running"; break;
        case JobState::healthy: active = route_running; break;
        default: active = false;
    }
    // A job with no task behind it (after a restart) is not under way.
    if (active && job.state != JobState::healthy && !proxy_session_task_running(job.id)) active = false;
    if (!active) co_return false;
    auto record = co_await daemon::get_proxy_session_record(*state->sessions, job.id);
    if (!record) co_return false;
    ProxySessionSpec stored;
    try {
        stored = ProxySessionSpec::from_session_record(*record);
    } catch (const std::exception&) {
        co_return false;
    }
    // The record keeps no connect mode: the requested one is what it runs with.
    stored.connect_mode = requested.connect_mode;
    if (!proxy_session_spec_equal(stored, requested)) co_return false;
    auto peer = co_await daemon::get_peer_status(*state->peers, requested.target);
    co_return !(peer && peer->update_required);
}

asio::awaitable<std::string> ensure_proxy_session(StatePtr state, NodeRequest request) {
    if (!request.proxy_session) throw common::Error("ensure_proxy_session requires proxy_session spec");
    auto parsed = ProxySessionSpec::from_value(*request.proxy_session);
    if (!parsed) throw common::Error("ensure_proxy_session requires proxy_session spec");
    const auto spec = *parsed;
    const auto job_id = daemon::proxy_session_key(spec);
    const auto session_id = daemon::proxy_session_id(spec);
    const auto route_id = daemon::proxy_session_route_id(spec);
    auto lock = slug_lock(job_id);
    auto guard = co_await lock->lock();

    if (auto existing = co_await state->jobs->get(job_id); existing && co_await reusable(state, *existing, spec, route_id)) {
        auto record = co_await daemon::upsert_proxy_session(*state->sessions, spec, *existing);
        log()->info("proxy session already active; reusing existing job job_id={} session_id={} route_id={} peer={}",
                    job_id, session_id, route_id, spec.target);
        auto reply = proxy_session_accepted_response(spec, *existing, daemon::proxy_session_status_json(record), true);
        co_return daemon::with_api_version(std::move(reply));
    }
    auto job = DaemonJobRecord::create(job_id, "ensure_proxy_session");
    job.target = spec.target;
    job.workspace_id = spec.workspace_id;
    job.route_id = route_id;
    job.remote_url = daemon::proxy_session_remote_url(spec);
    job = std::move(job).set_progress(JobState::queued, JobPhase::queued, 0);
    // A job of an earlier run stops before the new one writes its first record.
    stop_proxy_session_task(job_id);
    auto stored = co_await state->jobs->put(std::move(job), "proxy session accepted");
    auto record = co_await daemon::upsert_proxy_session(*state->sessions, spec, stored);
    log()->info("proxy session accepted job_id={} session_id={} route_id={} peer={}", job_id, session_id, route_id,
                spec.target);
    start_proxy_session_task(state, spec, job_id);
    auto reply = proxy_session_accepted_response(spec, stored, daemon::proxy_session_status_json(record), false);
    co_return daemon::with_api_version(std::move(reply));
}

asio::awaitable<std::string> proxy_session_status(StatePtr state, NodeRequest request) {
    std::optional<std::string> job_id = request.id;
    if (!job_id && request.proxy_session)
        if (auto spec = ProxySessionSpec::from_value(*request.proxy_session)) job_id = daemon::proxy_session_key(*spec);
    std::optional<DaemonJobRecord> job;
    std::optional<daemon::ProxySessionRecord> session;
    if (job_id) {
        job = co_await state->jobs->get(*job_id);
        session = co_await daemon::get_proxy_session_record(*state->sessions, *job_id);
    }
    std::optional<std::string> route_id = job && job->route_id ? job->route_id : std::nullopt;
    if (!route_id && session) route_id = session->route_id;
    std::optional<std::string> remote_url = job && job->remote_url ? job->remote_url : std::nullopt;
    if (!remote_url && session) remote_url = session->remote_url;
    std::optional<json> route;
    if (route_id) route = co_await daemon::route_status_of(state, *route_id);
    const bool missing = job && job->state == JobState::healthy && route_id && !route;
    // A known route that the registry no longer runs is the placeholder, never the route
    // the session stored while it ran.
    json route_value = route      ? *route
                       : route_id ? proxy_session_readiness(route_id, remote_url)
                       : session && session->route ? *session->route
                                                   : json();
    std::string health = "unknown";
    if (missing) {
        health = "starting";
    } else if (job) {
        switch (job->state) {
            case JobState::healthy: health = "healthy"; break;
            case JobState::failed: health = "failed"; break;
            case JobState::cancelled: health = "cancelled"; break;
            default: health = "starting";
        }
    } else if (session) {
        health = session->health;
    }
    const bool ok = job || session;
    co_return daemon::with_api_version(
        {{"ok", ok},
         {"kind", "proxy_session_status"},
         {"daemon_api", daemon::daemon_api_version},
         {"job", job ? job->serialize() : json()},
         {"session", session ? daemon::proxy_session_status_json(*session) : json()},
         {"route", route_value},
         {"remote_url", or_null(remote_url)},
         {"remote_setup", session ? daemon::to_json_value(session->remote_setup) : json()},
         {"handoff_probe", session && session->handoff_probe ? *session->handoff_probe : json()},
         {"health", health},
         {"code", ok ? json() : json("not_found")}});
}

asio::awaitable<config::ConfigFile> config_copy(const StatePtr& state) {
    auto guard = co_await state->config_lock.lock_shared();
    co_return state->config;
}

// What `down` acts on: the stored session, the session settings its remote cleanup uses, its route and
// its ensure job.
struct DownTarget {
    std::optional<daemon::ProxySessionRecord> stored;
    std::optional<ProxySessionSpec> cleanup;
    std::string route_id;
    std::string job_id;
};

// The stored session `key` names: by its route, else by its job (a session first made by
// another job is still the session of "proxy:<slug>").
asio::awaitable<std::optional<daemon::ProxySessionRecord>> find_down_record(daemon::SessionStoreFile& store,
                                                                             const std::string& key) {
    co_return co_await store.read([&](const daemon::SessionStore& s) -> std::optional<daemon::ProxySessionRecord> {
        for (const auto& [id, r] : s.sessions)
            if (r.route_id == key) return r;
        return daemon::find_proxy_session_record(s, key);
    });
}

asio::awaitable<DownTarget> find_down_target(const StatePtr& state, const NodeRequest& request) {
    std::optional<ProxySessionSpec> requested;
    if (request.proxy_session) requested = ProxySessionSpec::from_value(*request.proxy_session);
    if (!request.id && !requested) throw common::Error("proxy_session_down requires id or proxy_session spec");
    const auto key = request.id ? *request.id : daemon::proxy_session_route_id(*requested);
    DownTarget target;
    target.stored = co_await find_down_record(*state->sessions, key);
    const auto& stored = target.stored;
    if (stored) {
        try {
            target.cleanup = ProxySessionSpec::from_session_record(*stored);
        } catch (const std::exception&) {
        }
    }
    if (!target.cleanup) target.cleanup = requested;
    target.route_id = stored ? stored->route_id : requested ? daemon::proxy_session_route_id(*requested) : key;
    // The session's ensure job, also when another job (`apply_remote_settings`) made the record.
    auto ensure_job_of = [](const daemon::ProxySessionRecord& r) {
        constexpr std::string_view prefix = "session:";
        return r.session_id.starts_with(prefix) ? "proxy:" + r.session_id.substr(prefix.size()) : r.job_id;
    };
    target.job_id = requested ? daemon::proxy_session_key(*requested) : stored ? ensure_job_of(*stored) : "proxy:" + key;
    co_return target;
}

struct RouteStopped {
    json reply;
    std::optional<std::string> error;
};

asio::awaitable<RouteStopped> stop_session_route(const StatePtr& state, const DownTarget& target) {
    RouteStopped out;
    try {
        const auto stopped = co_await daemon::stop_route(state, target.route_id);
        out.reply = daemon::route_stop_reply(stopped);
    } catch (const std::exception& e) {
        // A session's route that a failed `up` or a daemon restart already ended is
        // stopped; an id that names no session is not.
        if (!target.stored || !common::has_failure(e, common::FailureClass::route_not_running)) out.error = e.what();
    }
    co_return out;
}

// Removes the session's remote settings, handing the files back to another healthy session
// of the host; the reply's `remote_cleanup` document.
asio::awaitable<json> clean_session_remote(const StatePtr& state, const DownTarget& target) {
    if (!target.cleanup)
        co_return json{{"ok", false},
                       {"state", "skipped"},
                       {"last_error", "no proxy session spec was available for remote cleanup"},
                       {"next_action", "rerun down with target/workspace while session state exists"}};
    const auto& spec = *target.cleanup;
    auto host = co_await sessions_on_host(state, spec, target.job_id);
    const auto own_url = target.stored && !target.stored->remote_url.empty() ? target.stored->remote_url
                                                                             : daemon::proxy_session_remote_url(spec);
    auto clean = [](StatePtr state, ProxySessionSpec spec, std::string own_url, HostSessions host) -> asio::awaitable<void> {
        auto config = co_await config_copy(state);
        co_await clean_remote_setup(config, spec, own_url, !host.others_live);
        // A healthy session on the same files gets them back as it had them.
        if (host.healthy) {
            auto other = ProxySessionSpec::from_session_record(*host.healthy);
            auto urls = co_await stored_session_urls(*state->sessions);
            co_await apply_remote_setup(std::move(config), std::move(other), host.healthy->remote_url,
                                        host.healthy->route, std::move(urls));
        }
    };
    try {
        co_await common::with_deadline(clean(state, spec, own_url, std::move(host)), down_cleanup_limit,
                                       fmt::format("remote cleanup did not finish within {}s", down_cleanup_limit.count()));
    } catch (const std::exception& e) {
        // The reply keeps the top message; the log says why, the remote standard error included.
        log()->warn("proxy session remote cleanup failed job_id={} route_id={} peer={} error=\"{}\"", target.job_id,
                    target.route_id, spec.target, common::error_line(e));
        co_return json{{"ok", false}, {"state", "failed"}, {"last_error", e.what()}, {"next_action", "rerun_proxy_session_down"}};
    }
    co_return json{{"ok", true}, {"state", "cleaned"}};
}

struct DownRecorded {
    DaemonJobRecord job;
    std::optional<daemon::ProxySessionRecord> session;
};

// The job and the session recorded as cancelled, with the route's stop error if any.
asio::awaitable<DownRecorded> record_session_down(const StatePtr& state, const DownTarget& target,
                                                  const std::optional<std::string>& stop_error) {
    auto cancelled = DaemonJobRecord::create(target.job_id, "ensure_proxy_session");
    cancelled.state = JobState::cancelled;
    cancelled.phase = JobPhase::cancelled;
    cancelled.progress = 100;
    cancelled.route_id = target.route_id;
    // Named first: g++ 12 mishandles a co_await inside an aggregate's braces.
    auto job = co_await state->jobs->put(std::move(cancelled), "proxy session stopped");
    DownRecorded out{std::move(job), std::nullopt};
    auto change = [&](daemon::SessionStore& s) -> std::optional<daemon::ProxySessionRecord> {
        for (auto& [id, r] : s.sessions) {
            if (r.route_id != target.route_id && r.job_id != target.job_id) continue;
            r.state = r.phase = r.health = "cancelled";
            r.last_error = stop_error;
            r.updated_at_unix = common::unix_now_secs();
            return r;
        }
        return std::nullopt;
    };
    out.session = co_await state->sessions->change(change);
    co_return out;
}

asio::awaitable<std::string> proxy_session_down(StatePtr state, NodeRequest request) {
    const auto target = co_await find_down_target(state, request);
    // The session's job writes nothing after this point.
    stop_proxy_session_task(target.job_id);
    const auto stopped = co_await stop_session_route(state, target);
    const auto remote_cleanup = co_await clean_session_remote(state, target);
    const auto recorded = co_await record_session_down(state, target, stopped.error);
    co_return daemon::with_api_version(
        {{"ok", !stopped.error},
         {"kind", "proxy_session_down"},
         {"daemon_api", daemon::daemon_api_version},
         {"route_id", target.route_id},
         {"job", recorded.job.serialize()},
         {"session", recorded.session ? daemon::proxy_session_status_json(*recorded.session) : json()},
         {"route_stop", stopped.reply},
         {"remote_cleanup", remote_cleanup}});
}

// The records of the handoff probe and the remote settings: the probe is part of the
// settings, and the session is refreshed only while waiting for it.
constexpr HandoffApplyRecords apply_command_records{
    .waiting = {45, "wait_for_remote_handoff", "waiting for remote handoff before applying settings", true},
    .probe_failed = {100, "run kestovarn doctor --json", "remote handoff probe failed before applying settings", false},
    .applying = std::nullopt,
    .settings_failed = {100, "rerun_vscode_apply_settings", "remote settings apply failed", false},
    .applied = StepRecord{100, "monitor_remote_setup_drift", "remote settings apply healthy", false},
    .setup_failure_first = true,
};

asio::awaitable<std::string> apply_remote_settings(StatePtr state, NodeRequest request) {
    std::optional<daemon::ProxySessionRecord> stored;
    if (request.id) stored = co_await daemon::get_proxy_session_record(*state->sessions, proxy_settings_owner_id(*request.id));
    std::optional<ProxySessionSpec> spec;
    if (request.proxy_session) spec = ProxySessionSpec::from_value(*request.proxy_session);
    if (!spec && stored) spec = ProxySessionSpec::from_session_record(*stored);
    if (!spec) {
        if (!request.alias) throw common::Error("apply_remote_settings requires target");
        if (!request.id) throw common::Error("apply_remote_settings requires workspace");
        if (!request.remote_url) throw common::Error("apply_remote_settings requires remote_url");
        const auto addr = validate_remote_proxy_url(*request.remote_url);
        ProxySessionSpec built;
        built.target = *request.alias;
        built.workspace_id = request.id;
        built.local_proxy = without_userinfo(*request.remote_url);
        built.remote_bind.family = addr.family;
        built.remote_bind.bytes = addr.bytes;
        built.remote_port_policy = {addr.port, true, 20};
        built.connect_mode = records::ConnectMode::ReverseLink;
        spec = std::move(built);
    }
    std::string remote_url = request.remote_url    ? without_userinfo(*request.remote_url)
                             : stored             ? stored->remote_url
                                                  : daemon::proxy_session_remote_url(*spec);
    try {
        spec = with_preferred_remote_port(*spec, validate_remote_proxy_url(remote_url).port);
    } catch (const std::exception&) {
    }
    const auto key = common::slugify_identifier(spec->workspace_id.value_or(spec->target));
    const auto job_id = "apply-settings:" + key;
    const auto route = stored ? stored->route : std::nullopt;
    auto record_of = [&](JobPhase phase, std::uint8_t progress) {
        auto r = DaemonJobRecord::create(job_id, "apply_remote_settings");
        r.target = spec->target;
        r.workspace_id = spec->workspace_id;
        r.route_id = daemon::proxy_session_route_id(*spec);
        r.remote_url = remote_url;
        return std::move(r).set_progress(JobState::running, phase, progress);
    };
    auto start = record_of(JobPhase::apply_remote_settings, 50).with_next_action("wait_for_remote_setup");
    auto job = co_await state->jobs->put(std::move(start), "remote settings apply started");
    co_await daemon::upsert_proxy_session(*state->sessions, *spec, job, route);
    JobRecordMaker make_job = record_of;
    auto result = co_await probe_and_apply_remote_settings(state, *spec, job_id, remote_url, route, std::move(make_job),
                                                           apply_command_records);
    co_return daemon::with_api_version({{"daemon_api", daemon::daemon_api_version},
                                        {"job", result.job->serialize()},
                                        {"kind", "vscode_apply_settings"},
                                        {"ok", !result.failure},
                                        {"remote_setup", daemon::to_json_value(*result.setup)},
                                        {"session", result.session ? daemon::proxy_session_status_json(*result.session)
                                                                   : json()}});
}

constexpr daemon::HandlerRow rows[] = {
    {"ensure_proxy_session", ensure_proxy_session},
    {"proxy_session_status", proxy_session_status},
    {"proxy_session_down", proxy_session_down},
    {"apply_remote_settings", apply_remote_settings},
};

}  // namespace

std::span<const daemon::HandlerRow> proxy_session_command_rows() { return rows; }

asio::awaitable<void> reconcile_proxy_sessions(StatePtr state) {
    for (const auto& record : co_await daemon::list_proxy_sessions(*state->sessions)) {
        if (record.state == "failed" || record.state == "cancelled") continue;
        const bool lost = record.state == "healthy";
        if (lost && co_await route_is_running(state, record.route_id)) continue;
        auto job = DaemonJobRecord::create(record.job_id, "ensure_proxy_session");
        job = std::move(job).set_progress(JobState::waiting_retry, JobPhase::reconciling, 5);
        job.next_action = "rerun_ensure_proxy_session";
        job.target = record.target;
        job.workspace_id = record.workspace_id;
        job.route_id = record.route_id;
        job.remote_url = record.remote_url;
        std::optional<json> readiness;
        std::string message = "proxy session requires reconciliation after daemon restart";
        if (lost) {
            job.blocker = "route_not_running";
            job.last_error = "daemon has no live route task for this proxy session";
            message = "healthy proxy session lost its live route after daemon restart";
            readiness = proxy_session_readiness(record.route_id, record.remote_url);
        }
        co_await state->jobs->put(std::move(job), std::move(message));
        ProxySessionSpec spec;
        try {
            spec = ProxySessionSpec::from_session_record(record);
        } catch (const std::exception&) {
            continue;
        }
        if (auto stored = co_await state->jobs->get(record.job_id))
            co_await daemon::upsert_proxy_session(*state->sessions, spec, *stored, readiness);
    }
}

}  // namespace kestovarn::session
