#include "session/handoff_apply.hpp"

#include <variant>

#include "common/error.hpp"
#include "common/logger_once.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/session_spec.hpp"
#include "session/handoff.hpp"
#include "session/host_sessions.hpp"
#include "session/remote_setup.hpp"

namespace kestovarn::session {

namespace asio = boost::asio;
using daemon::DaemonJobRecord;
using daemon::JobPhase;
using daemon::JobState;

namespace {

const auto& log() { return common::logger_once<"kestovarn::node_daemon::remote_setup">(); }

asio::awaitable<config::ConfigFile> config_copy(const daemon::StatePtr& state) {
    auto guard = co_await state->config_lock.lock_shared();
    co_return state->config;
}

// What the step writes, with the last of each kept for the result. Lives in the step's
// frame, like everything it refers to.
struct Writes {
    const daemon::StatePtr& state;
    const ProxySessionSpec& spec;
    const std::string& job_id;
    const std::string& remote_url;
    const std::optional<nlohmann::json>& route;
    const JobRecordMaker& make;
    const HandoffApplyRecords& records;
    std::string session_id;
    HandoffApplyResult result;

    asio::awaitable<void> job(DaemonJobRecord record, const StepRecord& step) {
        if (!step.next_action.empty()) record.next_action = std::string(step.next_action);
        auto stored = co_await state->jobs->put(std::move(record), std::string(step.message));
        if (step.upsert_session) co_await daemon::upsert_proxy_session(*state->sessions, spec, stored, route);
        result.job = std::move(stored);
    }

    asio::awaitable<void> setup(daemon::RemoteSetupStatus status) {
        result.session = co_await daemon::set_session_remote_setup(*state->sessions, session_id, job_id, status);
        result.setup = std::move(status);
    }

    asio::awaitable<void> probe(daemon::SessionHandoffProbe record) {
        co_await daemon::record_session_handoff_probe(*state->sessions, session_id, job_id, std::move(record));
    }

    // The failure's job record and, when the remote setup is under way, its "failed".
    asio::awaitable<HandoffApplyResult> fail(std::string code, std::string message, const StepRecord& step,
                                             bool setup_running) {
        auto record = make(JobPhase::failed, 100).mark_failed(message, code);
        auto failed = remote_setup_failed_status(message, std::nullopt, remote_url);
        if (setup_running && records.setup_failure_first) co_await setup(failed);
        co_await job(std::move(record), step);
        if (setup_running && !records.setup_failure_first) co_await setup(std::move(failed));
        result.failure = RouteAttemptFailure{std::move(code), std::move(message), remote_url};
        co_return std::move(result);
    }
};

}  // namespace

asio::awaitable<HandoffApplyResult> probe_and_apply_remote_settings(daemon::StatePtr state, ProxySessionSpec spec,
                                                                    std::string job_id, std::string remote_url,
                                                                    std::optional<nlohmann::json> route,
                                                                    JobRecordMaker make_job, HandoffApplyRecords records) {
    Writes w{.state = state, .spec = spec, .job_id = job_id, .remote_url = remote_url, .route = route,
             .make = make_job, .records = records, .session_id = daemon::proxy_session_id(spec), .result = {}};
    const bool own_stage = records.applying.has_value();
    config::ConfigFile config;
    if (!own_stage) {
        auto running = remote_setup_running_status(std::nullopt, remote_url);
        co_await w.setup(std::move(running));
        config = co_await config_copy(state);
    }

    bool probe_passed = false;
    if (!spec.apply_policy.verify_remote_port) {
        auto skipped = handoff_skipped();
        co_await w.probe(std::move(skipped));
    } else {
        auto checking = handoff_checking();
        co_await w.probe(std::move(checking));
        const auto progress = records.waiting.progress;
        auto waiting = make_job(JobPhase::verify_remote_port, progress)
                           .set_progress(JobState::waiting_retry, JobPhase::verify_remote_port, progress);
        waiting.retry_after_ms = 250;
        co_await w.job(std::move(waiting), records.waiting);
        if (own_stage) config = co_await config_copy(state);
        auto probed = co_await probe_session_handoff(config, spec, session_limits().probe_timeout);
        if (auto* failure = std::get_if<HandoffProbeFailure>(&probed)) {
            auto failed = failure->record;
            co_await w.probe(std::move(failed));
            co_return co_await w.fail(failure->code, failure->message, records.probe_failed, !own_stage);
        }
        auto ready = std::get<HandoffProbeRecord>(probed);
        co_await w.probe(std::move(ready));
        probe_passed = true;
    }

    if (own_stage) {
        auto applying = make_job(JobPhase::apply_remote_settings, records.applying->progress);
        co_await w.job(std::move(applying), *records.applying);
        auto running = remote_setup_running_status(std::nullopt, remote_url);
        co_await w.setup(std::move(running));
        config = co_await config_copy(state);
    }
    std::optional<RemoteSetupOutcome> outcome;
    std::string error_text;
    auto session_urls = co_await stored_session_urls(*state->sessions);
    try {
        outcome = co_await apply_remote_setup(config, spec, remote_url, route, std::move(session_urls));
    } catch (const std::exception& e) {
        error_text = common::error_line(e);
        log()->warn("remote setup failed job_id={} route_id={} peer={} error=\"{}\"", job_id,
                    daemon::proxy_session_route_id(spec), spec.target, error_text);
    }
    if (!outcome) co_return co_await w.fail(daemon::blocker::remote_setup_failed, error_text, records.settings_failed, true);
    auto applied = remote_setup_applied_status(outcome->desired_hash, outcome->applied_hash, outcome->remote_url,
                                               outcome->verified || probe_passed);
    co_await w.setup(std::move(applied));
    if (records.applied) {
        const auto progress = records.applied->progress;
        auto healthy = make_job(JobPhase::healthy, progress).set_progress(JobState::healthy, JobPhase::healthy, progress);
        co_await w.job(std::move(healthy), *records.applied);
    }
    co_return std::move(w.result);
}

}  // namespace kestovarn::session
