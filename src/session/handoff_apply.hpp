// The handoff probe followed by the remote settings, as both the ensure job of a session
// and the apply-settings command run them. The probe records and the remote setup states
// are the same for both; each caller gives the job records it writes on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/job_store.hpp"
#include "daemon/session_store.hpp"
#include "daemon/state.hpp"
#include "session/job.hpp"
#include "session/spec.hpp"

namespace kestovarn::session {

// One job record the step writes: its progress (a failure's is 100), next action (none
// when empty) and event message, and whether the session record is refreshed with it and
// the route.
struct StepRecord {
    std::uint8_t progress = 0;
    std::string_view next_action;
    std::string_view message;
    bool upsert_session = false;
};

// The job records of one caller.
struct HandoffApplyRecords {
    StepRecord waiting;       // waiting_retry / verify_remote_port, retry after 250 ms
    StepRecord probe_failed;  // failed, the probe's code as blocker
    // The ensure job starts the remote settings as a stage of their own once the probe has
    // passed: this record (running / apply_remote_settings), then the remote setup
    // "running" and a fresh copy of the configuration. Without it the remote setup goes
    // "running" before the probe, one copy of the configuration serves both, and a failed
    // probe fails the remote setup too.
    std::optional<StepRecord> applying;
    StepRecord settings_failed;         // failed, blocker "remote_setup_failed"
    std::optional<StepRecord> applied;  // healthy / healthy
    // A failure stores the remote setup "failed" before its job record (else after it).
    bool setup_failure_first = false;
};

// A fresh record of the caller's job (kind, ids, target, remote URL) in state running.
using JobRecordMaker = std::function<daemon::DaemonJobRecord(daemon::JobPhase, std::uint8_t)>;

struct HandoffApplyResult {
    std::optional<RouteAttemptFailure> failure;         // none: the settings are applied
    std::optional<daemon::DaemonJobRecord> job;         // the last job record written, as stored
    std::optional<daemon::RemoteSetupStatus> setup;     // the last remote setup stored
    std::optional<daemon::ProxySessionRecord> session;  // what that store returned
};

// The probe ("skipped" without `verify_remote_port`), then `apply_remote_setup` with the
// route's object `route`; a failure of either is recorded and returned, an error of the
// stores is thrown.
boost::asio::awaitable<HandoffApplyResult> probe_and_apply_remote_settings(daemon::StatePtr state,
                                                                           ProxySessionSpec spec, std::string job_id,
                                                                           std::string remote_url,
                                                                           std::optional<nlohmann::json> route,
                                                                           JobRecordMaker make_job,
                                                                           HandoffApplyRecords records);

}  // namespace kestovarn::session
