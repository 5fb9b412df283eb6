// The ensure job of a proxy session: the local proxy check (its URL, then whether it answers
// without asking for credentials), the remote peer, the candidate
// remote ports with one route attempt each, readiness, the handoff probe, the remote
// settings, healthy. Each step rewrites the job record and refreshes the session record.
// The running tasks are kept by job id so that a new job for the session, and `down`,
// stop the old one before it writes anything more.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/job_store.hpp"
#include "daemon/state.hpp"
#include "session/spec.hpp"

namespace kestovarn::session {

using namespace std::chrono_literals;

// The limits of the readiness wait and the probe; tests shorten them.
struct SessionLimits {
    std::chrono::milliseconds ready_poll = 250ms;
    std::chrono::milliseconds ready_timeout = 90s;
    std::chrono::milliseconds probe_timeout = 90s;
    std::chrono::milliseconds retry_pause = 250ms;
    std::chrono::milliseconds local_proxy_check = 5s;
};
SessionLimits& session_limits();

daemon::DaemonJobRecord new_proxy_session_job(const ProxySessionSpec& spec, const std::string& job_id,
                                              daemon::JobPhase phase, std::uint8_t progress);

struct RouteAttemptFailure {
    std::string code;
    std::string message;
    std::optional<std::string> remote_url;
    std::optional<common::FailureClass> cause = std::nullopt;  // the class of the error behind it
};

// The job's task: the runner, and "job_task_failed" recorded when it ends in an error.
boost::asio::awaitable<void> proxy_session_job_task(daemon::StatePtr state, ProxySessionSpec spec, std::string job_id);

// Starts the task, first stopping one that still runs for the same job.
void start_proxy_session_task(const daemon::StatePtr& state, ProxySessionSpec spec, std::string job_id);
// Stops the job's task (it writes nothing more); false when none ran.
bool stop_proxy_session_task(const std::string& job_id);
bool proxy_session_task_running(const std::string& job_id);

}  // namespace kestovarn::session
