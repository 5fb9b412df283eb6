#include "session/job.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "common/redact.hpp"
#include "config/identity.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/repair.hpp"
#include "daemon/routes.hpp"
#include "daemon/session_spec.hpp"
#include "daemon/task.hpp"
#include "peers/remote_peer.hpp"
#include "peers/route_intent.hpp"
#include "session/handoff_apply.hpp"
#include "session/local_proxy.hpp"
#include "session/messages.hpp"
#include "ssh/host_identity.hpp"
#include "ssh/options.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;
using daemon::DaemonJobRecord;
using daemon::JobPhase;
using daemon::JobState;
using daemon::StatePtr;
using Outcome = std::optional<RouteAttemptFailure>;  // none: the session came up

namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon::proxy_session">(); }

std::mutex tasks_lock;
std::map<std::string, daemon::TaskHandle>& tasks() {
    static std::map<std::string, daemon::TaskHandle> map;
    return map;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

struct Job {
    StatePtr state;
    ProxySessionSpec spec;  // the session's spec
    std::string job_id;
};

asio::awaitable<DaemonJobRecord> store(const Job& job, const ProxySessionSpec& spec, DaemonJobRecord record,
                                       std::string message, std::optional<nlohmann::json> route = std::nullopt) {
    auto stored = co_await job.state->jobs->put(std::move(record), std::move(message));
    co_await daemon::upsert_proxy_session(*job.state->sessions, spec, stored, std::move(route));
    co_return stored;
}

asio::awaitable<void> step(const Job& job, const ProxySessionSpec& spec, JobPhase phase, std::uint8_t progress,
                           std::string message) {
    // Records are named values throughout: g++ 12 mishandles aggregate temporaries in a co_await.
    auto record = new_proxy_session_job(spec, job.job_id, phase, progress);
    co_await store(job, spec, std::move(record), std::move(message));
}

struct FailureRecord {
    std::string blocker;
    std::string last_error;
    std::optional<std::string> next_action;
    std::uint32_t recovery_attempts = 0;
    std::optional<std::string> remote_url;
    std::string message;
};

asio::awaitable<void> record_failure(const Job& job, const ProxySessionSpec& spec, FailureRecord f,
                                     std::optional<nlohmann::json> route = std::nullopt) {
    auto r = new_proxy_session_job(spec, job.job_id, JobPhase::failed, 100);
    r.state = JobState::failed;
    r.blocker = f.blocker;
    r.repair_action = daemon::repair_actions_for_failure(f.blocker);
    r.last_error = f.last_error;
    r.next_action = f.next_action;
    r.recovery_attempts = f.recovery_attempts;
    r.retry_after_ms.reset();
    if (f.remote_url) r.remote_url = f.remote_url;
    r.updated_at_unix = common::unix_now_secs();
    co_await store(job, spec, std::move(r), std::move(f.message), std::move(route));
}

asio::awaitable<void> stop_session_route(const StatePtr& state, const std::string& route_id) {
    try {
        co_await daemon::stop_route(state, route_id);
    } catch (const std::exception&) {
        // the next start reports what is wrong with the route
    }
}

std::optional<std::string> readiness_word(const nlohmann::json& entry) {
    if (auto r = entry.find("readiness"); r != entry.end() && r->is_object())
        if (auto s = r->find("state"); s != r->end() && s->is_string()) return s->get<std::string>();
    if (auto s = entry.find("state"); s != entry.end() && s->is_string()) return s->get<std::string>();
    return std::nullopt;
}

// The records of the handoff probe and the remote settings: the settings are a stage of
// their own, every record refreshes the session with the route.
constexpr HandoffApplyRecords ensure_job_records{
    .waiting = {85, "wait_for_remote_handoff", "waiting for remote handoff probe", true},
    .probe_failed = {100, "run kestovarn doctor --json", "remote handoff probe failed", true},
    .applying = StepRecord{92, "", "remote settings application required", true},
    .settings_failed = {100, "rerun_apply_remote_settings", "remote settings failed", true},
    .applied = std::nullopt,
    .setup_failure_first = false,
};

// Readiness, the handoff probe, the remote settings and healthy.
asio::awaitable<Outcome> wait_route_ready_and_handoff(const Job& job, const ProxySessionSpec& spec,
                                                      std::optional<std::string> caller_url) {
    const auto& limits = session_limits();
    const auto route_id = daemon::proxy_session_route_id(spec);
    const auto deadline = std::chrono::steady_clock::now() + limits.ready_timeout;
    nlohmann::json entry;
    while (true) {
        auto found = co_await daemon::route_status_of(job.state, route_id);
        const auto word = found ? readiness_word(*found) : std::nullopt;
        if (word == "ready" || word == "running" || word == "restarting") {
            // The reverse route holds its remote port only once its far side's listener has
            // announced itself through it: until then the port may be another's listener.
            const auto listener = co_await daemon::reverse_listener_of(job.state, route_id);
            if (!listener || listener->ready) {
                entry = std::move(*found);
                break;
            }
            if (listener->failure_class == common::FailureClass::bind_failed) {
                const auto message = listener->failure.value_or("route failed");
                FailureRecord taken{daemon::blocker::route_failed, message, std::nullopt, 0, caller_url, "route failed"};
                co_await record_failure(job, spec, std::move(taken), *found);
                co_return RouteAttemptFailure{daemon::blocker::route_failed, message, caller_url, listener->failure_class};
            }
        }
        if (word == "error" || word == "failed") {
            const auto it = found->find("last_error");
            const std::string message = it != found->end() && it->is_string() ? it->get<std::string>() : "route failed";
            const auto cause = co_await daemon::route_failure_class(job.state, route_id);
            FailureRecord failure1{daemon::blocker::route_failed, message, std::nullopt, 0, caller_url, "route failed"};
            co_await record_failure(job, spec, std::move(failure1), *found);
            co_return RouteAttemptFailure{daemon::blocker::route_failed, message, caller_url, cause};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            auto r = new_proxy_session_job(spec, job.job_id, JobPhase::failed, 100);
            r.state = JobState::failed;
            r.remote_url = caller_url;
            r.last_error = "route readiness timed out before remote handoff could start";
            r.blocker = daemon::blocker::route_ready_timeout;
            r.repair_action = daemon::repair_actions_for_failure(daemon::blocker::route_ready_timeout);
            r.next_action = "rerun_ensure_proxy_session";
            co_await store(job, spec, std::move(r), "route readiness timed out");
            co_return RouteAttemptFailure{daemon::blocker::route_ready_timeout, "route readiness timed out before remote handoff could start",
                                          caller_url};
        }
        co_await pause(limits.ready_poll);
    }

    const auto remote_url = caller_url.value_or(daemon::proxy_session_remote_url(spec));
    auto with_url = [&](JobPhase phase, std::uint8_t progress) {
        auto r = new_proxy_session_job(spec, job.job_id, phase, progress);
        r.remote_url = remote_url;
        return r;
    };
    auto verifying = with_url(JobPhase::verify_remote_port, 85);
    co_await store(job, spec, std::move(verifying), "route is ready for remote verification", entry);
    JobRecordMaker make_job = with_url;
    auto settled = co_await probe_and_apply_remote_settings(job.state, spec, job.job_id, remote_url, entry,
                                                            std::move(make_job), ensure_job_records);
    if (settled.failure) co_return std::move(settled.failure);

    auto monitoring = with_url(JobPhase::health_monitoring, 98);
    co_await store(job, spec, std::move(monitoring), "proxy session entered health monitoring", entry);
    auto healthy = with_url(JobPhase::healthy, 100).set_progress(JobState::healthy, JobPhase::healthy, 100);
    co_await store(job, spec, std::move(healthy), "proxy session healthy", entry);
    co_return std::nullopt;
}

records::RouteArgs route_intent_args(const ProxySessionSpec& spec_i) {
    records::RouteArgs route;
    route.target = spec_i.target;
    route.endpoint = config::default_control_endpoint();
    if (spec_i.ssh) route.ssh_access() = spec_i.ssh->ssh_access();
    route.remote_name = "localhost";
    route.egress_proxy = spec_i.local_proxy;
    route.id = daemon::proxy_session_route_id(spec_i);
    route.direction = records::RouteDirection::RemoteUsesLocal;
    route.bind = spec_i.remote_bind;
    route.listen_port = spec_i.remote_port_policy.preferred;
    route.connect_mode = spec_i.connect_mode;
    route.volatile_ = true;
    route.json = true;
    route.workload_hint = config::WorkloadHint::Large;
    return route;
}

// A refused route intent: the error's own message (without its causes) and the error.
struct Refused {
    std::string text;
    std::exception_ptr error;
};

asio::awaitable<std::variant<peers::AcceptedRouteIntent, Refused>> submit(const StatePtr& state,
                                                                          records::RouteArgs route) {
    using Result = std::variant<peers::AcceptedRouteIntent, Refused>;
    try {
        auto accepted = co_await peers::start_route_intent(state, std::move(route));
        co_return Result(std::in_place_index<0>, std::move(accepted));
    } catch (const std::exception& e) {
        co_return Result(std::in_place_index<1>, Refused{e.what(), std::current_exception()});
    }
}

asio::awaitable<Outcome> accepted(const Job& job, const ProxySessionSpec& spec_i,
                                  const peers::AcceptedRouteIntent& intent, std::uint32_t attempt) {
    const std::string remote_url =
        intent.remote_url ? without_userinfo(*intent.remote_url) : daemon::proxy_session_remote_url(spec_i);
    log()->info("proxy session route intent accepted job_id={} route_id={} peer={} port={} remote_url={}", job.job_id,
                daemon::proxy_session_route_id(spec_i), spec_i.target, spec_i.remote_port_policy.preferred, remote_url);
    auto r = new_proxy_session_job(spec_i, job.job_id, JobPhase::start_route, 70);
    r.remote_url = remote_url;
    r.recovery_attempts = attempt;
    co_await job.state->jobs->put(std::move(r), "route intent accepted");
    if (auto stored = co_await job.state->jobs->get(job.job_id))
        co_await daemon::upsert_proxy_session(*job.state->sessions, spec_i, *stored);
    co_return co_await wait_route_ready_and_handoff(job, spec_i, remote_url);
}

// A route of the session's id that runs with another spec and stays so: only the user can stop it.
asio::awaitable<Outcome> route_conflict_unrepaired(const Job& job, const ProxySessionSpec& spec_i, std::string text,
                                                   std::uint32_t attempts) {
    FailureRecord failure{daemon::blocker::route_already_running_different_spec, text, "kestovarn down --target <target> --json",
                          attempts, std::nullopt, "route conflict repair failed"};
    co_await record_failure(job, spec_i, std::move(failure));
    co_return RouteAttemptFailure{daemon::blocker::route_already_running_different_spec, std::move(text),
                                  daemon::proxy_session_remote_url(spec_i)};
}

asio::awaitable<Outcome> attempt_route(const Job& job, const ProxySessionSpec& spec_i, std::uint32_t index) {
    auto route = route_intent_args(spec_i);
    auto first = co_await submit(job.state, route);
    if (first.index() == 0) co_return co_await accepted(job, spec_i, std::get<0>(first), index);
    const auto text = std::get<1>(first).text;
    const auto error = std::get<1>(first).error;
    // The remote node's route: stopping the local one and asking again would change nothing.
    if (common::has_failure(error, common::FailureClass::remote_route_spec_differs))
        co_return co_await route_conflict_unrepaired(job, spec_i, text, index);
    if (!common::has_failure(error, common::FailureClass::route_spec_differs)) {
        const std::string blocker(peers::classify_ssh_failure(error, daemon::blocker::route_start_failed));
        FailureRecord failure2{blocker, text, std::nullopt, index, std::nullopt, "route intent failed"};
        co_await record_failure(job, spec_i, std::move(failure2));
        co_return RouteAttemptFailure{blocker, text, daemon::proxy_session_remote_url(spec_i),
                                      common::failure_of(error)};
    }
    log()->warn("proxy session route conflict detected; restarting daemon-owned route job_id={} route_id={} peer={} error={}",
                job.job_id, daemon::proxy_session_route_id(spec_i), spec_i.target, text);
    auto waiting = new_proxy_session_job(spec_i, job.job_id, JobPhase::start_route, 68);
    waiting.state = JobState::waiting_retry;
    waiting.blocker = "restart_conflicting_route";
    waiting.retry_after_ms = 250;
    waiting.recovery_attempts = index + 1;
    co_await store(job, spec_i, std::move(waiting), "route conflict detected; restarting daemon-owned route");
    co_await stop_session_route(job.state, daemon::proxy_session_route_id(spec_i));
    co_await pause(session_limits().retry_pause);
    auto second = co_await submit(job.state, std::move(route));
    if (second.index() == 0) co_return co_await accepted(job, spec_i, std::get<0>(second), index + 1);
    co_return co_await route_conflict_unrepaired(job, spec_i, std::get<1>(second).text, index + 1);
}

// The failure a route attempt would meet on `spec_i`'s remote port when another route of this
// daemon already listens there on the same host; none when the port is not held so.
asio::awaitable<std::optional<RouteAttemptFailure>> held_by_other_route(const StatePtr& state,
                                                                          const ProxySessionSpec& spec_i) {
    const auto own = daemon::proxy_session_route_id(spec_i);
    struct Holder {
        std::string id;
        config::SocketAddr listen;
        records::ReverseTaskArgs args;
    };
    std::vector<Holder> holders;
    {
        auto& registry = daemon::route_registry(*state);
        auto guard = co_await registry.lock.lock();
        for (const auto& [id, r] : registry.routes) {
            if (id == own || r.direction != "reverse" || r.task.finished()) continue;
            if (r.listen.port != spec_i.remote_port_policy.preferred || r.listen.family != spec_i.remote_bind.family ||
                r.listen.bytes != spec_i.remote_bind.bytes)
                continue;
            holders.push_back({id, r.listen, std::get<1>(r.spec)});
        }
    }
    if (holders.empty()) co_return std::nullopt;
    // Resolving names may wait on DNS: off the io threads, with no lock held.
    const auto route = route_intent_args(spec_i);
    std::optional<std::string> holder;
    co_await common::run_blocking([&] {
        const auto mine = ssh::host_identity(route.target, route.ssh_access());
        for (const auto& h : holders)
            if (ssh::host_identity(h.args.target, h.args.ssh_access()).same_host(mine)) {
                holder = fmt::format("route {} already owns reverse listener {}", h.id, h.listen.to_string());
                return;
            }
    });
    if (!holder) co_return std::nullopt;
    co_return RouteAttemptFailure{daemon::blocker::route_start_failed, *holder, daemon::proxy_session_remote_url(spec_i),
                                  common::FailureClass::listener_owned};
}

asio::awaitable<void> run_proxy_session_job(Job job) {
    const auto& spec = job.spec;
    co_await step(job, spec, JobPhase::resolve_target, 10, "resolved proxy session target");
    std::string invalid;
    try {
        validate_local_proxy_url(spec.local_proxy);
    } catch (const std::exception& e) {
        invalid = e.what();
    }
    if (!invalid.empty()) {
        FailureRecord f{daemon::blocker::invalid_local_proxy, invalid, "set brackwell.localProxy.url to http:// or socks5h://", 0,
                        std::nullopt, "proxy session validation failed"};
        co_await record_failure(job, spec, std::move(f));
        co_return;
    }
    co_await step(job, spec, JobPhase::validate_local_proxy, 18, "validated local proxy URL");
    if (auto problem = co_await check_local_proxy(spec.local_proxy, session_limits().local_proxy_check)) {
        const auto shown = common::redact_url_userinfo(spec.local_proxy);
        log()->warn("local proxy check failed job_id={} local_proxy={} blocker={} error={}", job.job_id, shown,
                    problem->blocker, problem->last_error);
        FailureRecord f{problem->blocker, problem->last_error,
                        fmt::format(fmt::runtime(msg::local_proxy_next), shown), 0, std::nullopt,
                        std::string(msg::local_proxy_check_failed)};
        co_await record_failure(job, spec, std::move(f));
        co_return;
    }
    co_await step(job, spec, JobPhase::select_remote_port, 24, "selected preferred remote port");
    co_await step(job, spec, JobPhase::ensure_peer, 35, "ensuring persistent remote peer");

    peers::RemotePeerJob peer;
    peer.state = job.state;
    peer.target = co_await peers::prepare_remote_peer_target(job.state, spec);
    peer.peer_key = spec.target;
    peer.job_id = job.job_id;
    peer.job_kind = "ensure_proxy_session";
    peer.session = spec;
    if (!co_await peers::run_remote_peer_ensure_job(std::move(peer))) co_return;

    co_await step(job, spec, JobPhase::ensure_transport, 45, "selected the transport strategy for the session route");
    co_await step(job, spec, JobPhase::plan_route, 50, "planned daemon-owned route");

    const auto candidates = remote_port_candidates(spec.remote_port_policy);
    std::optional<RouteAttemptFailure> last;
    std::uint16_t last_port = candidates.front();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto port = candidates[i];
        const auto spec_i = with_preferred_remote_port(spec, port);
        if (i > 0) {
            auto r = new_proxy_session_job(spec_i, job.job_id, JobPhase::select_remote_port, 24);
            r.state = JobState::waiting_retry;
            r.blocker = "try_next_remote_port";
            r.retry_after_ms = 250;
            r.recovery_attempts = static_cast<std::uint32_t>(i);
            co_await store(job, spec_i, std::move(r), "remote port conflict detected; trying next candidate");
        }
        // A port another route of this daemon holds on the host is taken: passed over without
        // an attempt, so the job never reads failed for it.
        if (spec.remote_port_policy.auto_pick) {
            if (auto held = co_await held_by_other_route(job.state, spec_i)) {
                log()->info("remote port candidate held by another route of this daemon; trying next port job_id={} "
                            "peer={} port={} error={}",
                            job.job_id, spec.target, port, held->message);
                last = std::move(held);
                last_port = port;
                continue;
            }
        }
        auto outcome = co_await attempt_route(job, spec_i, static_cast<std::uint32_t>(i));
        if (!outcome) co_return;
        if (!is_port_conflict_error(outcome->code, outcome->cause) || !spec.remote_port_policy.auto_pick) co_return;
        last = std::move(outcome);
        last_port = port;
        if (i + 1 < candidates.size()) {
            log()->warn("remote port candidate failed; trying next port job_id={} peer={} port={} blocker={} error={}",
                        job.job_id, spec.target, port, last->code, last->message);
            co_await stop_session_route(job.state, daemon::proxy_session_route_id(spec_i));
            co_await pause(session_limits().retry_pause);
        }
    }
    const auto first = candidates.front(), final_port = candidates.back();
    const auto text = first == final_port
                          ? fmt::format("remote port {} is unavailable: {}", first, last->message)
                          : fmt::format("remote port range {}-{} exhausted after {} attempts; last failure on {}: {}",
                                        first, final_port, candidates.size(), last_port, last->message);
    const auto spec_f = with_preferred_remote_port(spec, last_port);
    log()->warn("remote port range exhausted job_id={} peer={} first_port={} last_port={} failed_port={} error={}",
                job.job_id, spec.target, first, final_port, last_port, text);
    FailureRecord exhausted{daemon::blocker::remote_port_range_exhausted, text,
                            "choose another remote port or increase remote port range size",
                            static_cast<std::uint32_t>(candidates.size() - 1),
                            last->remote_url.value_or(daemon::proxy_session_remote_url(spec_f)),
                            "remote port range exhausted"};
    co_await record_failure(job, spec_f, std::move(exhausted));
}

}  // namespace

SessionLimits& session_limits() {
    static SessionLimits limits;
    return limits;
}

DaemonJobRecord new_proxy_session_job(const ProxySessionSpec& spec, const std::string& job_id, JobPhase phase,
                                      std::uint8_t progress) {
    auto r = DaemonJobRecord::create(job_id, "ensure_proxy_session");
    r.state = JobState::running;
    r.phase = phase;
    r.progress = std::min<std::uint8_t>(progress, 100);
    r.target = spec.target;
    r.workspace_id = spec.workspace_id;
    r.route_id = daemon::proxy_session_route_id(spec);
    r.remote_url = daemon::proxy_session_remote_url(spec);
    return r;
}

asio::awaitable<void> proxy_session_job_task(StatePtr state, ProxySessionSpec spec, std::string job_id) {
    // The failure record is built from a kept copy of the session request: the runner owns the one it is given.
    const auto kept = spec;
    std::string message, chain;
    try {
        Job job{state, std::move(spec), job_id};
        co_await run_proxy_session_job(std::move(job));
        co_return;
    } catch (const std::exception& e) {
        message = e.what();
        chain = common::error_line(e);
    }
    log()->error("proxy session job task failed job_id={} session_id={} route_id={} peer={} error=\"{}\"", job_id,
                 daemon::proxy_session_id(kept), daemon::proxy_session_route_id(kept), kept.target, chain);
    auto r = new_proxy_session_job(kept, job_id, JobPhase::failed, 100);
    r.state = JobState::failed;
    r.last_error = message;
    r.blocker = daemon::blocker::job_task_failed;
    r.repair_action = daemon::repair_actions_for_failure(daemon::blocker::job_task_failed);
    r.updated_at_unix = common::unix_now_secs();
    try {
        co_await state->jobs->put(std::move(r), "proxy session job task failed");
    } catch (const std::exception&) {
        // the record stays in the store's memory; the session record is not touched
    }
}

void start_proxy_session_task(const StatePtr& state, ProxySessionSpec spec, std::string job_id) {
    stop_proxy_session_task(job_id);
    auto handle = daemon::TaskHandle::spawn(state->executor, proxy_session_job_task(state, std::move(spec), job_id),
                                            [](std::exception_ptr) {});
    std::lock_guard lock(tasks_lock);
    tasks()[job_id] = std::move(handle);
}

bool stop_proxy_session_task(const std::string& job_id) {
    std::lock_guard lock(tasks_lock);
    auto it = tasks().find(job_id);
    if (it == tasks().end()) return false;
    const bool was_running = !it->second.finished();
    it->second.abort();
    tasks().erase(it);
    return was_running;
}

bool proxy_session_task_running(const std::string& job_id) {
    std::lock_guard lock(tasks_lock);
    auto it = tasks().find(job_id);
    return it != tasks().end() && !it->second.finished();
}

}  // namespace kestovarn::session
