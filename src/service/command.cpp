#include "service/command.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "config/identity.hpp"
#include "control/client.hpp"
#include "daemon/blocker_codes.hpp"
#include "daemon/protocol.hpp"
#include "daemon/repair.hpp"
#include "service/install.hpp"
#include "service/install_log.hpp"
#include "service/provider.hpp"
#include "service/report.hpp"
#include "service/status.hpp"
#include "service/unit.hpp"

extern char** environ;

namespace kestovarn::service {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view elevation_hint = "rerun as root or use --scope user";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void print_json(const json& value, bool compact) {
    common::write_stdout((compact ? value.dump() : value.dump(2)) + "\n");
}

void print_text(const std::string& text) { common::write_stdout(text); }

// The whole message chain of the error being handled, outermost first: the top message.
std::string top_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

json install_failure_report(const LocalServiceOptions& o, const std::string& message) {
    const auto lower = common::ascii_lower(message);
    std::string state = "failed", blocker = daemon::blocker::daemon_install_failed;
    bool cancelled = false;
    for (std::string_view word : {"cancelled_by_user", "code 1223", "operation was canceled", "operation was cancelled",
                                  "the operation was canceled by the user", "0xc000013a"})
        cancelled = cancelled || contains(lower, word);
    if (cancelled) {
        state = "cancelled";
        blocker = daemon::blocker::cancelled_by_user;
    } else if (o.system_scope && !check_unix_service_privilege() &&
               (contains(message, "administrator") || contains(message, "root") || is_permission_failure(message))) {
        blocker = daemon::blocker::requires_elevation;
    }
    return {{"ok", false},
            {"kind", install_report_kind},
            {"daemon_api", install_daemon_api},
            {"state", state},
            {"phase", blocker},
            {"install_id", nullptr},
            {"log_path", install_log_file_name(static_cast<std::uint32_t>(::getpid())).string()},
            {"message", message},
            {"blocker", blocker},
            {"repair_action", daemon::attach_repair_actions(blocker)},
            {"health_check", {{"status", cancelled ? "skipped" : "failed"}}}};
}

// Runs a program with this process's terminal and waits; returns its exit code (128 +
// signal), or throws when it cannot be started.
int run_inheriting_terminal(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int r = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); r != 0)
        common::throw_errno(r, fmt::format("failed to run {}", argv[0]));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The system-scope install as root through sudo; the worker writes this process's log.
void install_elevated(const LocalServiceOptions& o) {
    const auto log = install_log_file_name(static_cast<std::uint32_t>(::getpid()));
    prepare_install_log(log);
    std::vector<std::string> argv = {"sudo", "-H", "--", o.source_executable.string(), "daemon-install-worker",
                                     "--scope", "system", "--install-log", log.string()};
    if (!o.copy_binary) argv.push_back("--no-copy");
    int code = 0;
    try {
        code = run_inheriting_terminal(argv);
    } catch (const std::exception& e) {
        throw common::Error(fmt::format("elevated daemon install could not start sudo: {}; {}", e.what(), elevation_hint));
    }
    if (code == 0) return;
    auto report = build_install_report(log);
    const auto reason = report.value("state", json()) == "failed" && report["message"].is_string()
                            ? report["message"].get<std::string>()
                            : fmt::format("sudo exited with status {}", code);
    throw common::Error(fmt::format("elevated daemon install failed: {}; {}", reason, elevation_hint));
}

asio::awaitable<void> run_install(const ServiceArgs& args, const LocalServiceOptions& o) {
    std::exception_ptr failure;
    try {
        if (args.elevate && o.system_scope && !check_unix_service_privilege()) install_elevated(o);
        else co_await install_service_with_rollback(o);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (args.json) print_json(service_install_report(o), true);
        co_return;
    }
    if (!args.json) std::rethrow_exception(failure);
    auto report = build_install_report(install_log_file_name(static_cast<std::uint32_t>(::getpid())));
    if (report.is_object() && report.value("state", json()) == "unknown")
        report = install_failure_report(o, top_message(failure));
    print_json(service_lifecycle_report(std::move(report), o), true);
    std::rethrow_exception(failure);
}

asio::awaitable<void> run_ensure(const ServiceArgs& args, const LocalServiceOptions& o) {
    auto report = co_await collect_service_status(o);
    if (report.value("ok", json()) == true) {
        print_json(report, args.json);
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await install_service_with_rollback(o);
    } catch (...) {
        failure = std::current_exception();
    }
    report = co_await collect_service_status(o);
    if (failure && report.is_object()) {
        const auto message = top_message(failure);
        const bool unprivileged_system = o.system_scope && !check_unix_service_privilege();
        const bool names_root = contains(message, "administrator") || contains(message, "root");
        report["ok"] = false;
        report["ensure_error"] = message;
        report["next_action"] = is_permission_failure(message)        ? "session_daemon"
                                : unprivileged_system && names_root ? "install_system_elevated"
                                                                    : "session_daemon";
        report["requires_elevation"] = unprivileged_system && (names_root || is_permission_failure(message));
    }
    print_json(report, args.json);
}

}  // namespace

bool is_permission_failure(std::string_view text) {
    const auto lower = common::ascii_lower(text);
    for (std::string_view word : {"access is denied", "permission denied", "privilege", "elevation"})
        if (contains(lower, word)) return true;
    return false;
}

asio::awaitable<void> run_service_command(ServiceArgs args, const config::ConfigFile& config) {
    const auto options = select_systemd_install_target(args, config);
    switch (args.action) {
        case ServiceAction::print: print_text(service_install_summary(options)); break;
        case ServiceAction::status: print_json(co_await collect_service_status(options), args.json); break;
        case ServiceAction::start:
        case ServiceAction::stop:
        case ServiceAction::uninstall:
            co_await run_service_lifecycle_workflow(options, lifecycle_operation(args.action));
            break;
        case ServiceAction::install: co_await run_install(args, options); break;
        case ServiceAction::ensure: co_await run_ensure(args, options); break;
    }
}

asio::awaitable<void> wait_for_daemon_health(std::optional<std::string> token) {
    const auto endpoint = control::parse_control_endpoint(config::default_control_endpoint());
    daemon::NodeRequest request;
    request.api_version = 1;
    request.cmd = "status";
    json value;
    try {
        value = request.to_json_value();
    } catch (...) {
        common::rethrow_with_context("failed to encode daemon status request");
    }
    daemon::insert_auth_token(value, token);
    const auto line = value.dump() + "\n";
    const auto deadline = std::chrono::steady_clock::now() + worker_health_deadline;
    std::optional<std::string> observation;
    auto executor = co_await asio::this_coro::executor;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = co_await common::outcome_within(control::send_control_request(endpoint, line), worker_probe_limit);
        if (!result) {
            observation = fmt::format("daemon status request exceeded {}s", worker_probe_limit.count());
        } else if (result->error) {
            observation = fmt::format("daemon health check request failed: {}", common::error_chain(result->error).front());
        } else {
            const auto& answer = *result->value;
            try {
                auto reply = json::parse(answer);
                if (reply.is_object() && reply.value("ok", json()) == true) co_return;
                std::vector<std::string> details;
                if (reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean())
                    details.push_back(fmt::format("ok={}", reply["ok"].get<bool>()));
                for (const char* key : {"state", "health", "code", "blocker", "message", "error"})
                    append_status_detail(details, reply, key);
                observation = details.empty() ? std::string("daemon status response was not healthy")
                                              : fmt::format("daemon status response was not healthy ({})",
                                                            fmt::join(details, ", "));
            } catch (const json::parse_error& e) {
                observation = fmt::format("invalid daemon status response: {}; bytes={}", e.what(), answer.size());
            }
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        asio::steady_timer pause(executor, std::min<std::chrono::steady_clock::duration>(worker_probe_pause, left));
        co_await pause.async_wait(asio::use_awaitable);
    }
    throw common::Error(install_health_timeout_error(observation));
}

asio::awaitable<void> run_install_worker(config::ConfigFile config, InstallWorkerArgs args) {
    const auto install_id = fmt::format("install-{}-{}", ::getpid(), common::unix_now_secs());
    std::string token;
    try {
        // Prepared on a copy: the install saves the token as one of the defaults it sets.
        auto prepared = config.daemon;
        token = config::ensure_daemon_token(prepared);
    } catch (...) {
        common::rethrow_with_context("failed to prepare daemon health auth token");
    }
    append_install_event(args.install_log, install_id, "running", "prepare", "preparing elevated daemon install",
                         std::nullopt);
    ServiceArgs service_args;
    service_args.action = ServiceAction::install;
    service_args.scope = args.scope;
    service_args.no_copy = args.no_copy;
    service_args.control = config::default_control_endpoint();
    service_args.token = token;
    std::exception_ptr failure;
    try {
        co_await run_service_command(std::move(service_args), config);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        append_install_event(args.install_log, install_id, "failed", "install_service", top_message(failure),
                             daemon::blocker::requires_elevation);
        std::rethrow_exception(failure);
    }
    append_install_event(args.install_log, install_id, "running", "health_check",
                         "waiting for daemon control endpoint health", std::nullopt);
    try {
        co_await wait_for_daemon_health(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        append_install_event(args.install_log, install_id, "failed", "health_check", top_message(failure),
                             daemon::blocker::daemon_unavailable);
        std::rethrow_exception(failure);
    }
    append_install_event(args.install_log, install_id, "healthy", "healthy",
                         "daemon installed and control endpoint is healthy", std::nullopt);
    if (args.json) print_json(build_install_report(args.install_log), false);
}

}  // namespace kestovarn::service
