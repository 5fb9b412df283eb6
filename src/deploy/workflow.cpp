#include "deploy/workflow.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;

asio::awaitable<void> WorkflowEventSink::record(WorkflowEvent event) {
    events_.push_back(std::move(event));
    co_return;
}

namespace {

// No output, or a command's output.
using StepResult = std::optional<LifecycleCommandOutput>;

asio::awaitable<StepResult> perform(LifecycleExecutor& executor, const LifecycleStep& s) {
    if (auto* run = std::get_if<step::RunCommand>(&s)) {
        try {
            co_return co_await executor.run_command(run->command, run->stdin_text);
        } catch (...) {
            common::rethrow_with_context(fmt::format("failed to run lifecycle command {}", run->command));
        }
    }
    if (auto* stage = std::get_if<step::StageBinary>(&s)) {
        co_await executor.stage_binary(stage->source, stage->destination);
    } else if (auto* write = std::get_if<step::WriteArtifact>(&s)) {
        co_await executor.write_artifact(write->target, write->contents);
    } else if (auto* read = std::get_if<step::ReadArtifact>(&s)) {
        co_await executor.read_artifact(read->target);
    } else if (auto* probe = std::get_if<step::ProbeTcp>(&s)) {
        co_await executor.probe_tcp(probe->address);
    } else if (auto* control = std::get_if<step::ServiceControl>(&s)) {
        co_return co_await executor.service_control(control->service, control->action);
    }
    co_return std::nullopt;
}

struct Run {
    const LifecycleTarget& target;
    LifecycleOperation operation;
    WorkflowEventSink& sink;
    WorkflowOutcome out;

    asio::awaitable<void> emit(const LifecycleStatus& status, std::string message) {
        WorkflowEvent event{status, std::move(message), operation};
        out.events.push_back(event);
        co_await sink.record(std::move(event));
    }

    asio::awaitable<void> fail(LifecycleStatus status, StepFailure failure) {
        mark_lifecycle_failed(status, failure);
        co_await emit(status, fmt::format("lifecycle phase {} action {} failed", as_str(failure.phase), failure.action));
        out.statuses.push_back(std::move(status));
        out.steps.emplace_back(std::move(failure));
    }
};

}  // namespace

asio::awaitable<WorkflowOutcome> run_workflow(LifecycleExecutor& executor, const LifecycleTarget& target,
                                              LifecycleWorkflow workflow, WorkflowEventSink& sink) {
    Run run{target, workflow.operation, sink, {}};
    run.out.operation = workflow.operation;
    auto first = LifecycleStatus::make(target, workflow.operation, LifecyclePhase::prepare);
    co_await run.emit(first, "preparing lifecycle operation");
    run.out.statuses.push_back(std::move(first));

    for (auto& ws : workflow.steps) {
        auto status = LifecycleStatus::make(target, workflow.operation, ws.phase);
        const auto action = std::string(step_name(ws.step));
        const auto phase = std::string(as_str(ws.phase));
        StepResult result;
        std::optional<std::string> error;
        try {
            result = co_await perform(executor, ws.step);
        } catch (const std::exception& e) {
            error = common::error_line(e);
        }
        if (error) {
            StepFailure failure{fmt::format("{}_failed", phase), *error, std::nullopt, action, ws.phase};
            co_await run.fail(std::move(status), failure);
            throw common::Error(fmt::format("lifecycle phase {} action {} failed: {}", phase, action, *error));
        }
        if (result && result->status != 0) {
            auto failure = StepFailure::from_command_output(ws.phase, action, *result);
            auto message = fmt::format("lifecycle phase {} failed with status {}: {}", phase, result->status,
                                       failure.message);
            co_await run.fail(std::move(status), std::move(failure));
            throw common::Error(std::move(message));
        }
        run.out.steps.emplace_back(StepSucceeded{action, ws.phase});
        co_await run.emit(status, fmt::format("lifecycle phase {} completed", phase));
        run.out.statuses.push_back(std::move(status));
    }

    auto healthy = LifecycleStatus::make(target, workflow.operation, LifecyclePhase::healthy);
    co_await run.emit(healthy, "lifecycle operation completed");
    run.out.statuses.push_back(healthy);
    run.out.status_json = write_lifecycle_status(healthy);
    run.out.status = std::move(healthy);
    co_return std::move(run.out);
}

namespace {

asio::awaitable<nlohmann::json> run_over_ssh(const ssh::SshSession& session, const LifecycleTarget& target,
                                             LifecycleWorkflow workflow) {
    ssh::SshExecutor executor(session, target.platform != LifecyclePlatform::windows);
    WorkflowEventSink sink;
    auto outcome = co_await run_workflow(executor, target, std::move(workflow), sink);
    co_return std::move(outcome.status_json);
}

}  // namespace

asio::awaitable<nlohmann::json> run_install_lifecycle_workflow(const ssh::SshSession& session,
                                                               const LifecycleTarget& target,
                                                               LifecycleWorkflow workflow, std::chrono::seconds limit) {
    co_return co_await common::with_deadline(
        run_over_ssh(session, target, std::move(workflow)), limit,
        fmt::format("remote service install command timed out after {}s", limit.count()));
}

LifecycleWorkflow service_lifecycle_workflow(LifecycleOperation operation, std::string source_binary,
                                             std::string installed_binary) {
    constexpr std::string_view service = "kestovarn";
    LifecycleWorkflow w{{{step::Noop{}, LifecyclePhase::dependency_check}}, operation};
    const auto control = [&](ServiceControlAction action, LifecyclePhase phase) {
        w.steps.push_back({step::ServiceControl{std::string(service), action}, phase});
    };
    switch (operation) {
        case LifecycleOperation::install:
        case LifecycleOperation::ensure:
        case LifecycleOperation::repair:
            w.steps.push_back({step::StageBinary{std::move(source_binary), std::move(installed_binary)},
                               LifecyclePhase::stage_binary});
            control(ServiceControlAction::install, LifecyclePhase::install_service);
            break;
        case LifecycleOperation::start: control(ServiceControlAction::start, LifecyclePhase::start_service); break;
        case LifecycleOperation::stop: control(ServiceControlAction::stop, LifecyclePhase::repairing); break;
        case LifecycleOperation::status: control(ServiceControlAction::status, LifecyclePhase::health_probe); break;
        case LifecycleOperation::rollback: control(ServiceControlAction::rollback, LifecyclePhase::rollback); break;
    }
    return w;
}

}  // namespace kestovarn::deploy
