// The lifecycle workflow runner: carries out an ordered list of lifecycle steps through an
// executor, keeps one status per phase it passes, emits an event for each, and stops at the
// first failing step. No retries, no per-step time-out, no automatic rollback.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "deploy/lifecycle.hpp"
#include "ssh/session.hpp"

namespace kestovarn::deploy {

using namespace std::chrono_literals;

inline constexpr auto remote_install_workflow_limit = 60s;  // the whole remote install workflow

struct LifecycleWorkflow {
    std::vector<WorkflowStep> steps;
    LifecycleOperation operation = LifecycleOperation::install;
};

struct WorkflowEvent {
    LifecycleStatus status;
    std::string message;
    LifecycleOperation operation = LifecycleOperation::install;
};

struct StepSucceeded {
    std::string action;
    LifecyclePhase phase = LifecyclePhase::prepare;
};
using StepOutcome = std::variant<StepSucceeded, StepFailure>;

struct WorkflowOutcome {
    LifecycleStatus status;  // at phase healthy
    std::vector<LifecycleStatus> statuses;
    std::vector<WorkflowEvent> events;
    std::vector<StepOutcome> steps;
    nlohmann::json status_json;
    LifecycleOperation operation = LifecycleOperation::install;
};

// Where events go; the in-memory list is the only kind.
class WorkflowEventSink {
public:
    boost::asio::awaitable<void> record(WorkflowEvent event);
    const std::vector<WorkflowEvent>& events() const { return events_; }

private:
    std::vector<WorkflowEvent> events_;
};

// Throws "lifecycle phase {} action {} failed: {}" (the step returned an error) or
// "lifecycle phase {} failed with status {}: {}" (a command exited non-zero).
boost::asio::awaitable<WorkflowOutcome> run_workflow(LifecycleExecutor& executor, const LifecycleTarget& target,
                                                     LifecycleWorkflow workflow, WorkflowEventSink& sink);

// The workflow through the SSH executor on `session`, bounded by `limit` as a whole:
// "remote service install command timed out after {}s". Returns the final status JSON.
boost::asio::awaitable<nlohmann::json> run_install_lifecycle_workflow(
    const ssh::SshSession& session, const LifecycleTarget& target, LifecycleWorkflow workflow,
    std::chrono::seconds limit = remote_install_workflow_limit);

// The step list of the local daemon service's operations (service "kestovarn"):
// noop at dependency_check, then the operation's own steps.
LifecycleWorkflow service_lifecycle_workflow(LifecycleOperation operation, std::string source_binary,
                                             std::string installed_binary);

}  // namespace kestovarn::deploy
