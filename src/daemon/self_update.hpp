// Daemon self-update: `daemon_update` stages a new program that already lies on this
// machine, writes a switch script and starts it detached; the script replaces the running
// program file and asks the service manager to restart the service. The next start judges
// the switch by the hash of the program that then runs (daemon_state.hpp).
//
// The candidate is copied into the private `updates` directory first; only that copy is
// hashed, test-run and installed, so the file a request names is read exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/state.hpp"

namespace kestovarn::daemon {

using namespace std::chrono_literals;

constexpr auto candidate_version_limit = 10s;     // the candidate's --version run
// Bytes kept of each of the --version run's output streams: the version is the last word
// of a short line, and a candidate printing more fails.
constexpr std::size_t candidate_output_limit = 65536;
// Largest update source, in bytes (apparent size); a larger one is refused before a byte
// is copied. Room for a sanitizer or debug build of the program, which comes near 1 GB.
constexpr std::uint64_t update_source_max_size = 1536ull * 1024 * 1024;
constexpr std::size_t update_read_chunk = 65536;  // bytes per read while copying and hashing
constexpr std::size_t hash_prefix_length = 12;    // hex digits naming the staged files

// What was staged.
struct StagedUpdate {
    std::filesystem::path source;       // as the request gave it
    std::filesystem::path staged_path;  // updates/kestovarn-staged-{h12}
    std::string hash;                   // SHA-256 of the staged copy, 64 lower-case hex digits
    std::string version;                // last word of the copy's --version output
};

// The prepared switch.
struct UpdateSwitch {
    std::string service_name;  // "kestovarn"
    std::filesystem::path current_exe;
    std::filesystem::path backup_path;  // beside staged_path: kestovarn-backup-{h12}
    std::filesystem::path script_path;  // beside staged_path: kestovarn-self-update-{h12}.sh
};

struct DaemonUpdatePlan {
    StagedUpdate staged;
    std::optional<UpdateSwitch> switch_part;

    DaemonUpdatePlan with_switch(UpdateSwitch update_switch) &&;
};

// {"staged": {...}, "switch": {...} when prepared}; throws "path contains invalid UTF-8
// characters" at the first path (source, staged_path, current_exe, backup_path,
// script_path) that is not valid UTF-8.
nlohmann::json write_daemon_update_plan(const DaemonUpdatePlan& plan);

// An outside program run on the daemon's behalf, as replies report it.
struct ProviderCommand {
    enum class Class : std::uint8_t { required_provider, fallback_provider, diagnostic_only, self_update, emergency_compat };
    enum class Backend : std::uint8_t { native_api, dbus, com, own_binary, provider_command, remote_shell_bootstrap };

    std::string program;
    std::vector<std::string> args;
    std::string reason;
    std::optional<std::string> repair_action;
    Class class_ = Class::self_update;
    Backend execution_backend = Backend::provider_command;

    // `args` only when not empty, `repair_action` only when present.
    nlohmann::json to_json_value() const;
};

// Refuses a source that is not a regular file, has no execute bit or is larger than
// update_source_max_size; then copies it into `updates` under `data_dir` (0700), hashes
// and test-runs the copy and names it after its hash (0700). Blocks; throws the step's
// error and leaves no copy behind.
StagedUpdate stage_update_candidate(const std::filesystem::path& source, const std::filesystem::path& data_dir);

// Writes the switch script beside the staged copy (0700). `user_scope`: the script
// addresses the user's service manager (`systemctl --user`). Blocks; throws.
UpdateSwitch prepare_update_switch(const StagedUpdate& staged, bool user_scope);

// The script text: back up the running file, copy the staged one to a temporary sibling
// (0755), rename it over the running file and restart the service without waiting;
// nothing is stopped first, and a failed replace leaves the old program running.
std::string update_switch_script(const UpdateSwitch& update_switch, const std::filesystem::path& staged_path,
                                 bool user_scope);

ProviderCommand update_switch_launch_command(const std::filesystem::path& script_path);
// Starts the command in a session of its own, stdio on /dev/null, and reaps it when it
// ends; returns at once. Throws "failed to launch daemon self-update script {}".
void launch_update_switch(const ProviderCommand& command);

// Removes the copies in `updates` under `data_dir` whose staging process no longer runs (a
// daemon killed while it staged); the staged binaries, backups and scripts stay. Called at
// start, before this process stages anything. Errors are ignored: a file that stays is
// only clutter.
void remove_stale_update_copies(const std::filesystem::path& data_dir);

// SHA-256 of the running program file; none when it cannot be read.
std::optional<std::string> running_program_hash();

// The `daemon_update` handler row.
std::span<const HandlerRow> self_update_command_rows();

}  // namespace kestovarn::daemon
