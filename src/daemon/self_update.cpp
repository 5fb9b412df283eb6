#include "daemon/self_update.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <csignal>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/async.hpp"
#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/json_encode.hpp"
#include "common/program_runner.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/version.hpp"
#include "config/paths.hpp"
#include "daemon/messages.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"
#include "deploy/quoting.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

using common::json::path_text;
using common::utf8_lossy_path;

template <class... Args>
[[noreturn]] void fail(std::string_view pattern, Args&&... args) {
    throw common::Error(fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void fail_errno(int code, std::string_view pattern, Args&&... args) {
    common::throw_errno(code, fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...));
}

std::string_view class_word(ProviderCommand::Class c) {
    constexpr std::array<std::string_view, 5> words = {"required_provider", "fallback_provider", "diagnostic_only",
                                                       "self_update", "emergency_compat"};
    return words[static_cast<std::size_t>(c)];
}
std::string_view backend_word(ProviderCommand::Backend b) {
    constexpr std::array<std::string_view, 6> words = {"native_api", "dbus", "com", "own_binary", "provider_command",
                                                       "remote_shell_bootstrap"};
    return words[static_cast<std::size_t>(b)];
}

// Copies the open source into a fresh private file in `dir`, hashing the bytes on the way.
// Returns the temporary path and the hash; the file is removed on failure.
std::pair<fs::path, std::string> copy_and_hash(int source_fd, const fs::path& source, const fs::path& dir) {
    const auto temporary = dir / fmt::format("{}{}-{}", msg::incoming_prefix, ::getpid(),
                                             std::chrono::steady_clock::now().time_since_epoch().count());
    common::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (!out.valid()) fail_errno(errno, msg::stage_copy_failed, utf8_lossy_path(source), utf8_lossy_path(temporary));
    auto discard = [&] { ::unlink(temporary.c_str()); };
    common::Sha256 hash;
    std::vector<char> buffer(update_read_chunk);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(source_fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            discard();
            fail_errno(e, msg::update_source_read_failed, utf8_lossy_path(source));
        }
        if (n == 0) break;
        // A source that grows while it is copied is held to the same bound.
        copied += static_cast<std::uint64_t>(n);
        if (copied > update_source_max_size) {
            discard();
            fail(msg::update_source_too_large, utf8_lossy_path(source), update_source_max_size);
        }
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                const int e = errno;
                discard();
                fail_errno(e, msg::stage_copy_failed, utf8_lossy_path(source), utf8_lossy_path(temporary));
            }
            done += w;
        }
    }
    if (::fsync(out.get()) != 0 || ::fchmod(out.get(), 0700) != 0) {
        const int e = errno;
        discard();
        fail_errno(e, msg::stage_copy_failed, utf8_lossy_path(source), utf8_lossy_path(temporary));
    }
    auto hex = hash.hex();
    if (!hex) {
        discard();
        fail(msg::stage_hash_failed, utf8_lossy_path(source));
    }
    return {temporary, std::move(*hex)};
}

// The copy's --version, bounded; the last word of its output.
std::string candidate_version(const fs::path& copy, const fs::path& source) {
    common::PlatformCommand command;
    command.program = copy.native();
    command.args = {"--version"};
    command.description = "verify staged daemon update candidate version";
    command.hint = "pass a runnable kestovarn binary with --source";
    command.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(candidate_version_limit);
    command.output_limit = candidate_output_limit;
    common::PlatformCommandOutput out;
    try {
        out = common::run_command_output(std::move(command));
    } catch (const std::exception& e) {
        // The reply keeps only this message, so it names the cause the user can act on.
        const auto why = common::error_chain(e).back();
        common::rethrow_with_context(
            fmt::format(fmt::runtime(msg::candidate_run_failed), utf8_lossy_path(source), why));
    }
    if (!out.success) {
        const auto status = out.code ? fmt::format("Some({})", *out.code) : std::string("None");
        std::string err = out.stderr_text;
        const auto first = err.find_first_not_of(" \t\r\n\f\v");
        err = first == std::string::npos ? std::string() : err.substr(first, err.find_last_not_of(" \t\r\n\f\v") - first + 1);
        fail(msg::candidate_status_failed, status, err);
    }
    std::istringstream words(out.stdout_text);
    std::string word, last;
    while (words >> word) last = word;
    if (last.empty()) fail(msg::candidate_empty_version);
    return last;
}

// The service manager of the daemon's own scope: root runs the system service.
bool user_scope_now() { return ::geteuid() != 0; }

std::string outer_message(const std::exception& e) { return common::error_chain(e).front(); }

DaemonJobRecord job_step(JobState state, JobPhase phase, std::uint8_t progress, std::string_view next_action) {
    return DaemonJobRecord::create(std::string(msg::update_job_id), msg::update_job_kind)
        .set_progress(state, phase, progress)
        .with_next_action(next_action);
}

DaemonJobRecord failed_step(std::string_view next_action, std::string error, std::string blocker) {
    return DaemonJobRecord::create(std::string(msg::update_job_id), msg::update_job_kind)
        .mark_failed(std::move(error), std::move(blocker))
        .with_next_action(next_action);
}

json reply(bool ok, const DaemonJobRecord& job, json update_state) {
    return {{"ok", ok},
            {"kind", "daemon_update"},
            {"daemon_api", daemon_api_version},
            {"job", job.serialize()},
            {"update_state", std::move(update_state)},
            {"requires_daemon", true}};
}

DaemonUpdateStatus staged_status(std::string status, const StagedUpdate& staged) {
    DaemonUpdateStatus s;
    s.status = std::move(status);
    s.source = utf8_lossy_path(staged.source);
    s.staged_path = utf8_lossy_path(staged.staged_path);
    s.staged_hash = staged.hash;
    s.staged_version = staged.version;
    return s;
}

json switch_json(const UpdateSwitch& s) {
    return {{"service_name", s.service_name},
            {"current_exe", path_text(s.current_exe)},
            {"backup_path", path_text(s.backup_path)},
            {"script_path", path_text(s.script_path)}};
}

template <class T>
asio::awaitable<T> blocking(const StatePtr& state, std::function<T()> work) {
    std::optional<T> result;
    std::function<void()> run = [&] { result = work(); };
    co_await common::run_blocking(state->blocking->get_executor(), std::move(run));
    co_return std::move(*result);
}

// A step that failed: the update state it records, and how the job and the reply say so.
struct UpdateFailure {
    DaemonUpdateStatus state;  // status "blocked" or "failed", `last_error` set
    std::string_view next_action;
    std::string_view blocker;
    std::string_view event;
    json extra = json::object();  // reply members besides the usual ones
};

// What the steps have found so far; each step reads what the ones before it left.
struct UpdateRun {
    std::optional<std::string> source;
    std::optional<StagedUpdate> staged;
    std::optional<UpdateSwitch> prepared;
    json plan;
    std::optional<ProviderCommand> launch;
    DaemonUpdateStatus switched;
};

using UpdateStep = asio::awaitable<std::optional<UpdateFailure>> (*)(const StatePtr&, UpdateRun&);

asio::awaitable<std::optional<UpdateFailure>> require_source(const StatePtr&, UpdateRun& run) {
    if (run.source) co_return std::nullopt;
    DaemonUpdateStatus blocked;
    blocked.status = "blocked";
    blocked.last_error = std::string(msg::missing_update_source);
    co_return UpdateFailure{std::move(blocked), "kestovarn daemon update --source <path-to-new-binary>",
                            "missing_update_source", msg::update_missing_source_event};
}

asio::awaitable<std::optional<UpdateFailure>> stage(const StatePtr& state, UpdateRun& run) {
    std::string error;
    std::function<int()> work = [&] {
        try {
            run.staged = stage_update_candidate(fs::path(*run.source), config::resolve_data_dir());
        } catch (const std::exception& e) {
            error = outer_message(e);
        }
        return 0;
    };
    co_await blocking(state, std::move(work));
    if (!run.staged) {
        DaemonUpdateStatus failed;
        failed.status = "failed";
        failed.source = *run.source;
        failed.last_error = std::move(error);
        co_return UpdateFailure{std::move(failed), "pass a readable kestovarn binary with --source",
                                "update_stage_failed", msg::update_stage_failed_event};
    }
    co_await state->jobs->put(job_step(JobState::running, JobPhase::verify_update, 55, "verify_staged_binary"),
                              std::string(msg::update_staged_event));
    co_await record_daemon_update_state(*state->daemon_store, staged_status("staged", *run.staged));
    co_return std::nullopt;
}

// The switch script, and the plan whose paths must be text.
asio::awaitable<std::optional<UpdateFailure>> prepare(const StatePtr& state, UpdateRun& run) {
    std::string error;
    std::function<int()> work = [&] {
        try {
            auto update_switch = prepare_update_switch(*run.staged, user_scope_now());
            run.plan = write_daemon_update_plan(DaemonUpdatePlan{*run.staged, std::nullopt}.with_switch(update_switch));
            run.prepared = std::move(update_switch);
        } catch (const std::exception& e) {
            error = outer_message(e);
        }
        return 0;
    };
    co_await blocking(state, std::move(work));
    if (!run.prepared) {
        auto failed = staged_status("failed", *run.staged);
        failed.last_error = std::move(error);
        co_return UpdateFailure{std::move(failed), "run kestovarn daemon install --scope system --elevate",
                                "update_switch_prepare_failed", msg::update_prepare_failed_event};
    }
    co_await state->jobs->put(
        job_step(JobState::running, JobPhase::switch_binary, 70, "launch_supervised_update_switch"),
        std::string(msg::update_prepared_event));
    co_return std::nullopt;
}

asio::awaitable<std::optional<UpdateFailure>> launch(const StatePtr&, UpdateRun& run) {
    run.launch = update_switch_launch_command(run.prepared->script_path);
    run.switched = staged_status("restart_daemon", *run.staged);
    run.switched.switch_script = path_text(run.prepared->script_path);
    run.switched.backup_path = path_text(run.prepared->backup_path);
    std::optional<std::string> error;
    try {
        launch_update_switch(*run.launch);
    } catch (const std::exception& e) {
        error = outer_message(e);
    }
    if (!error) co_return std::nullopt;
    auto failed = run.switched;
    failed.status = "failed";
    failed.last_error = std::move(error);
    co_return UpdateFailure{std::move(failed), "run kestovarn daemon install --scope system --elevate",
                            "update_switch_launch_failed", msg::update_launch_failed_event,
                            json{{"update_plan", run.plan}, {"external_action", run.launch->to_json_value()}}};
}

constexpr UpdateStep update_steps[] = {require_source, stage, prepare, launch};

// The one place a failed step becomes its record and its reply.
asio::awaitable<std::string> answer_failure(const StatePtr& state, UpdateFailure failure) {
    auto error = failure.state.last_error.value_or(std::string());
    auto update = co_await record_daemon_update_state(*state->daemon_store, std::move(failure.state));
    auto job = co_await state->jobs->put(failed_step(failure.next_action, std::move(error), std::string(failure.blocker)),
                                         std::string(failure.event));
    auto answer = reply(false, job, std::move(update));
    answer.update(failure.extra);
    co_return with_api_version(std::move(answer));
}

asio::awaitable<std::string> daemon_update_command(StatePtr state, NodeRequest request) {
    auto& store = *state->daemon_store;
    auto& jobs = *state->jobs;
    UpdateRun run;
    run.source = request.update_source;

    auto mark = [&source = run.source](DaemonStateStore& s) {
        const auto now = common::unix_now_secs();
        s.version = 1;
        s.daemon.version = std::string(common::version);
        s.daemon.health = "healthy";
        s.daemon.update_state = "pending";
        s.daemon.update = json{{"state", "pending"}, {"source", source ? json(*source) : json(nullptr)}, {"updated_at_unix", now}};
        s.daemon.updated_at_unix = now;
    };
    co_await store.change(mark);
    co_await jobs.put(job_step(JobState::running, JobPhase::stage_update, 10, "stage_new_binary"),
                      std::string(msg::update_requested_event));

    for (const auto step : update_steps) {
        if (auto failure = co_await step(state, run)) co_return co_await answer_failure(state, std::move(*failure));
    }
    auto update = co_await record_daemon_update_state(store, run.switched);
    auto job = co_await jobs.put(job_step(JobState::waiting_retry, JobPhase::restart_daemon, 80,
                                          "wait for daemon service restart and control endpoint health"),
                                 std::string(msg::update_launched_event));
    auto answer = reply(true, job, std::move(update));
    answer["switch"] = switch_json(*run.prepared);
    answer["update_plan"] = run.plan;
    answer["external_action"] = run.launch->to_json_value();
    co_return with_api_version(std::move(answer));
}

constexpr HandlerRow rows[] = {{"daemon_update", daemon_update_command}};

}  // namespace

DaemonUpdatePlan DaemonUpdatePlan::with_switch(UpdateSwitch update_switch) && {
    switch_part = std::move(update_switch);
    return std::move(*this);
}

json write_daemon_update_plan(const DaemonUpdatePlan& plan) {
    json staged = json::object();
    staged["source"] = path_text(plan.staged.source);
    staged["staged_path"] = path_text(plan.staged.staged_path);
    staged["hash"] = plan.staged.hash;
    staged["version"] = plan.staged.version;
    json out = {{"staged", std::move(staged)}};
    if (plan.switch_part) out["switch"] = switch_json(*plan.switch_part);
    return out;
}

json ProviderCommand::to_json_value() const {
    json out = {{"program", program}, {"class", class_word(class_)}, {"execution_backend", backend_word(execution_backend)},
                {"reason", reason}};
    if (!args.empty()) out["args"] = args;
    if (repair_action) out["repair_action"] = *repair_action;
    return out;
}

StagedUpdate stage_update_candidate(const fs::path& source, const fs::path& data_dir) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) fail_errno(errno, msg::update_source_read_failed, utf8_lossy_path(source));
    if (!S_ISREG(st.st_mode)) fail(msg::update_source_not_file, utf8_lossy_path(source));
    // Without blocking: a FIFO put in its place meanwhile would wait for a writer.
    common::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) fail_errno(errno, msg::update_source_open_failed, utf8_lossy_path(source));
    // What was opened decides, not what the path named a moment before.
    if (::fstat(in.get(), &st) != 0) fail_errno(errno, msg::update_source_read_failed, utf8_lossy_path(source));
    if (!S_ISREG(st.st_mode)) fail(msg::update_source_not_file, utf8_lossy_path(source));
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        fail(msg::update_source_not_executable, utf8_lossy_path(source));
    if (static_cast<std::uint64_t>(st.st_size) > update_source_max_size)
        fail(msg::update_source_too_large, utf8_lossy_path(source), update_source_max_size);

    const auto dir = data_dir / msg::updates_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) fail_errno(ec.value(), msg::staging_dir_failed, utf8_lossy_path(dir));

    auto [temporary, hash] = copy_and_hash(in.get(), source, dir);
    StagedUpdate staged;
    staged.source = source;
    staged.hash = hash;
    try {
        staged.version = candidate_version(temporary, source);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    staged.staged_path = dir / (std::string(msg::staged_prefix) + hash.substr(0, hash_prefix_length));
    if (::rename(temporary.c_str(), staged.staged_path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        fail_errno(e, msg::stage_copy_failed, utf8_lossy_path(source), utf8_lossy_path(staged.staged_path));
    }
    return staged;
}

std::string update_switch_script(const UpdateSwitch& s, const fs::path& staged_path, bool user_scope) {
    const std::string manager = user_scope ? "systemctl --user" : "systemctl";
    return "#!/bin/sh\n"
           "set -eu\n"
           "sleep 1\n"
           "current=" + deploy::posix_word(s.current_exe.native()) + "\n"
           "staged=" + deploy::posix_word(staged_path.native()) + "\n"
           "backup=" + deploy::posix_word(s.backup_path.native()) + "\n"
           "service=" + deploy::posix_word(s.service_name) + "\n"
           "mkdir -p \"$(dirname \"$backup\")\"\n"
           "if [ -f \"$current\" ]; then\n"
           "  cp \"$current\" \"$backup\"\n"
           "fi\n"
           "next=\"$current.kestovarn-update-$$\"\n"
           "if cp \"$staged\" \"$next\" && chmod 755 \"$next\" && mv -f \"$next\" \"$current\"; then\n"
           "  if command -v systemctl >/dev/null 2>&1; then\n"
           "    " + manager + " --no-block restart \"$service\" >/dev/null 2>&1 || true\n"
           "  fi\n"
           "  exit 0\n"
           "fi\n"
           "rm -f \"$next\"\n"
           "exit 1\n";
}

UpdateSwitch prepare_update_switch(const StagedUpdate& staged, bool user_scope) {
    std::error_code ec;
    auto current = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail(msg::running_binary_unknown);
    std::error_code ec_a, ec_b;
    const auto canonical_current = fs::canonical(current, ec_a);
    const auto canonical_staged = fs::canonical(staged.staged_path, ec_b);
    const bool same = (!ec_a && !ec_b) ? canonical_current == canonical_staged : current == staged.staged_path;
    if (same) fail(msg::staged_is_running);
    if (!staged.staged_path.has_parent_path()) fail(msg::staged_no_parent);
    const auto dir = staged.staged_path.parent_path();
    const auto h12 = staged.hash.substr(0, hash_prefix_length);
    UpdateSwitch s;
    s.service_name = std::string(msg::service_name);
    s.current_exe = current;
    s.backup_path = dir / (std::string(msg::backup_prefix) + h12);
    s.script_path = dir / (std::string(msg::script_prefix) + h12 + ".sh");
    const auto text = update_switch_script(s, staged.staged_path, user_scope);
    {
        std::ofstream out(s.script_path, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) fail(msg::script_write_failed, utf8_lossy_path(s.script_path));
    }
    fs::permissions(s.script_path, fs::perms::owner_all, fs::perm_options::replace);
    return s;
}

ProviderCommand update_switch_launch_command(const fs::path& script_path) {
    ProviderCommand command;
    command.program = "sh";
    command.args = {script_path.native()};
    command.reason = "launch daemon self-update switch script";
    command.repair_action = "restart kestovarn service after verifying the staged binary";
    return command;
}

void launch_update_switch(const ProviderCommand& command) {
    const auto script = command.args.empty() ? std::string() : command.args.front();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    // The script outlives this daemon (it stops it): none of the daemon's sockets go along.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the script outlives whatever happens to the daemon's terminal or group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    int rc = 0;
    const pid_t pid = common::spawn_program(command.program, command.args, actions, attr, rc);
    if (pid < 0) {
        try {
            const auto line = fmt::format("{}{}{}", command.program, command.args.empty() ? "" : " ",
                                          fmt::join(command.args, " "));
            common::throw_errno(rc, fmt::format(fmt::runtime(msg::spawn_failed), line));
        } catch (...) {
            common::rethrow_with_context(fmt::format(fmt::runtime(msg::script_launch_failed), common::utf8_lossy(script)));
        }
    }
    // Nobody waits for the script's answer, but its exit is collected so no zombie stays.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void remove_stale_update_copies(const fs::path& data_dir) {
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    std::error_code ec;
    fs::directory_iterator it(data_dir / msg::updates_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(msg::incoming_prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(msg::incoming_prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) continue;
        pid_t pid = 0;
        if (std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc()) continue;
        // Another daemon of this data directory may be staging right now; this one is not yet.
        if (pid != ::getpid() && pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
        ::unlink(it->path().c_str());
    }
}

std::optional<std::string> running_program_hash() {
    common::UniqueFd in(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return std::nullopt;
    common::Sha256 hash;
    std::vector<char> buffer(update_read_chunk);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return hash.hex();
}

std::span<const HandlerRow> self_update_command_rows() { return rows; }

}  // namespace kestovarn::daemon
