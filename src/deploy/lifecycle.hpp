// The lifecycle vocabulary shared by every operation that installs, starts, stops,
// inspects, repairs or rolls back a node service (the local daemon's own, or the helper
// on a remote host): phases, operations, service managers, step kinds, the target an
// operation acts on, the failure of a step, and the status record with its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "deploy/install_files.hpp"
#include "ssh/lifecycle.hpp"

namespace kestovarn::deploy {

using ssh::LifecycleCommandOutput;
using ssh::LifecycleExecutor;
using ssh::ServiceControlAction;

enum class LifecyclePhase : std::uint8_t {
    prepare,
    inspect_descriptor,
    dependency_check,
    stage_binary,
    write_config,
    install_service,
    start_service,
    health_probe,
    record,
    healthy,
    repairing,
    rollback,
    failed,
};
enum class LifecycleOperation : std::uint8_t { install, ensure, start, stop, status, repair, rollback };
enum class ServiceManager : std::uint8_t {
    windows_scm_system,
    windows_schtasks_user,
    systemd_user,
    systemd_system,
    launchd_user,
    launchd_system,
    nohup_supervisor,
};
enum class LifecyclePlatform : std::uint8_t { windows, linux_, macos, unknown };
enum class LifecycleScope : std::uint8_t { user, system, managed, none };

std::string_view as_str(LifecyclePhase phase);
std::string_view as_str(LifecycleOperation operation);
std::string_view as_str(ServiceManager manager);
std::string_view as_str(LifecyclePlatform platform);
std::string_view as_str(LifecycleScope scope);
std::string_view as_str(ServiceControlAction action);

namespace step {
struct RunCommand {
    std::string command;
    std::optional<std::string> stdin_text;
};
struct StageBinary {
    std::string source;
    std::string destination;
};
struct WriteArtifact {
    std::string target;  // a file path (local) or a remote command reading stdin (SSH)
    std::string contents;
    ArtifactKind kind = ArtifactKind::config_toml;  // travels with the step; no executor reads it
};
struct ReadArtifact {
    std::string target;
};
struct ProbeTcp {
    boost::asio::ip::tcp::endpoint address;
};
struct ServiceControl {
    std::string service;
    ServiceControlAction action = ServiceControlAction::install;
};
struct Noop {};
}  // namespace step

// The alternatives in the order of their kind indexes.
using LifecycleStep = std::variant<step::RunCommand, step::StageBinary, step::WriteArtifact, step::ReadArtifact,
                                   step::ProbeTcp, step::ServiceControl, step::Noop>;
// "run_command", "stage_binary", "write_artifact", "read_artifact", "probe_tcp",
// "service_control" or "noop".
std::string_view step_name(const LifecycleStep& step);

struct WorkflowStep {
    LifecycleStep step;
    LifecyclePhase phase = LifecyclePhase::prepare;
};

// What a lifecycle operation acts on, with what the executors need.
struct LifecycleTarget {
    std::string id;  // the SSH target text, or "local"
    std::string service_name;
    std::string binary_path;
    std::string data_dir;
    std::string endpoint;  // control endpoint text
    std::optional<std::string> token;
    std::optional<config::SocketAddr> transport;
    bool is_remote_peer = false;
    LifecyclePlatform platform = LifecyclePlatform::linux_;
    LifecycleScope scope = LifecycleScope::user;
    ServiceManager service_manager = ServiceManager::systemd_user;
    bool remote_install = false;  // built by the remote installation
};

struct StepFailure {
    std::string blocker;  // "{phase}_failed"
    std::string message;
    std::optional<std::int32_t> exit_status;
    std::string action;  // the step's name
    LifecyclePhase phase = LifecyclePhase::failed;

    // A command that ran and exited non-zero: trimmed stderr, else trimmed stdout.
    static StepFailure from_command_output(LifecyclePhase phase, std::string_view action,
                                           const LifecycleCommandOutput& output);
};

struct LifecycleDependency {
    std::string name;
    std::string classification;
    std::string state;
    std::optional<std::string> message;
    std::optional<std::string> blocker;
    // The repair action object as its owner writes it (the repair catalogue sits above).
    std::optional<nlohmann::json> repair_action;
};

struct LifecycleStatus {
    std::string target;
    std::string state;
    LifecyclePhase phase = LifecyclePhase::prepare;
    std::optional<std::string> role;
    std::optional<std::string> platform;
    std::optional<std::string> scope;
    std::optional<std::string> operation;
    std::optional<std::string> provider;
    std::optional<std::string> service_name;
    std::optional<std::string> service_manager;
    std::vector<std::string> artifacts;
    std::optional<nlohmann::json> health_probe;
    std::vector<LifecycleDependency> dependencies;
    std::optional<std::string> blocker;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> retry_after_ms;  // milliseconds
    std::uint32_t recovery_attempts = 0;
    std::uint64_t updated_at_unix = 0;  // unix seconds

    // A status of `target` at `phase`, its state the phase name, stamped now.
    static LifecycleStatus make(const LifecycleTarget& target, LifecycleOperation operation, LifecyclePhase phase);
};

// state "failed", phase failed, blocker and last_error from the failure.
void mark_lifecycle_failed(LifecycleStatus& status, const StepFailure& failure);

// The status as a JSON object (absent and empty members left out), redacted.
nlohmann::json write_lifecycle_status(const LifecycleStatus& status);

}  // namespace kestovarn::deploy
