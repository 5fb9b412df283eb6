#include "service/executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "service/provider.hpp"
#include "service/report.hpp"
#include "service/systemd.hpp"
#include "service/unit.hpp"

namespace kestovarn::service {

namespace {

using deploy::ServiceControlAction;

struct SystemdStep {
    SystemdOperation operation;
    std::vector<std::string> system_args;  // `--user` goes first in user scope
};

const SystemdStep reload_step{SystemdOperation::reload, {"daemon-reload"}};
const SystemdStep enable_step{SystemdOperation::enable, {"enable", "--now", std::string(unit_name)}};
const SystemdStep start_step{SystemdOperation::start, {"start", std::string(unit_name)}};
const SystemdStep stop_step{SystemdOperation::stop, {"stop", std::string(unit_name)}};
const SystemdStep disable_step{SystemdOperation::disable, {"disable", "--now", std::string(unit_name)}};

void run_step(const LocalServiceOptions& o, const SystemdStep& step) {
    SystemdDbusRequest request;
    request.operation = step.operation;
    request.scope = o.scope();
    if (step.operation != SystemdOperation::reload) {
        request.unit = std::string(unit_name);
        request.mode = std::string(default_job_mode);
    }
    auto args = step.system_args;
    if (!o.system_scope) args.insert(args.begin(), "--user");
    run_systemd_operation(request, args);
}

void create_parent(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) common::throw_errno(ec.value(), fmt::format("failed to create {}", path.parent_path().string()));
}

void enable_linger() {
    try {
        run_provider_command_checked("loginctl", {"enable-linger", linger_user_name()});
    } catch (const std::exception& e) {
        std::fputs(fmt::format("warning: failed to enable systemd user linger: {}\n", e.what()).c_str(), stderr);
    }
}

void refuse_unsafe(const std::filesystem::path& path, const struct stat& st) {
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw common::Error(fmt::format("refusing to install a root service that runs {}: {} is writable by a non-root user",
                                        common::display_path(path), common::display_path(path)));
}

}  // namespace

std::string linger_user_name() {
    for (const char* name : {"USER", "USERNAME"})
        if (const char* value = std::getenv(name); value && common::is_valid_utf8(value)) return value;
    if (auto account = common::user_account(::geteuid())) return account->name;
    return "unknown";
}

void check_root_service_program(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0)
        common::throw_errno(errno, fmt::format("failed to inspect {}", common::display_path(program)));
    refuse_unsafe(program, st);
    const auto dir = program.has_parent_path() ? program.parent_path() : std::filesystem::path(".");
    if (::stat(dir.c_str(), &st) != 0) common::throw_errno(errno, fmt::format("failed to inspect {}", common::display_path(dir)));
    if (st.st_uid != 0 || ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)))
        throw common::Error(fmt::format("refusing to install a root service that runs {}: {} is writable by a non-root user",
                                        common::display_path(program), common::display_path(dir)));
}

void stage_service_binary(const LocalServiceOptions& o) {
    if (!o.copy_binary) return;
    if (o.source_executable.lexically_normal() == o.installed_binary.lexically_normal()) return;
    create_parent(o.installed_binary);
    const auto temp = common::atomic_temp_path(o.installed_binary);
    const auto failed = fmt::format("failed to copy {} to {}", o.source_executable.string(), o.installed_binary.string());
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    if (!std::filesystem::copy_file(o.source_executable, temp, std::filesystem::copy_options::overwrite_existing, ec) || ec)
        common::throw_errno(ec.value() ? ec.value() : EIO, failed);
    if (::chmod(temp.c_str(), 0755) != 0) {
        int code = errno;
        std::filesystem::remove(temp, ec);
        common::throw_errno(code, failed);
    }
    if (::rename(temp.c_str(), o.installed_binary.c_str()) != 0) {
        int code = errno;
        std::filesystem::remove(temp, ec);
        common::throw_errno(code, failed);
    }
}

std::string perform_service_control(const LocalServiceOptions& o, ServiceControlAction action) {
    switch (action) {
        case ServiceControlAction::install: {
            const auto unit = systemd_unit_location(o.scope());
            if (::geteuid() == 0) check_root_service_program(o.installed_binary);
            const auto text = local_unit_text(o);
            create_parent(unit);
            try {
                common::write_file_atomic(unit, text);
            } catch (...) {
                common::rethrow_with_context(fmt::format("failed to write {}", unit.string()));
            }
            ::chmod(unit.c_str(), 0644);  // systemd and `systemctl cat` read it as any user
            run_step(o, reload_step);
            if (!o.system_scope) enable_linger();
            run_step(o, enable_step);
            run_step(o, start_step);
            return {};
        }
        case ServiceControlAction::start: run_step(o, start_step); return {};
        case ServiceControlAction::stop: run_step(o, stop_step); return {};
        case ServiceControlAction::status: return provider_capability_report(o.system_scope).dump();
        case ServiceControlAction::rollback: {
            try {
                run_step(o, disable_step);
            } catch (const std::exception&) {
                // A unit that was never installed cannot be disabled; removal goes on.
            }
            const auto unit = systemd_unit_location(o.scope());
            std::error_code ec;
            if (std::filesystem::exists(unit, ec) && !std::filesystem::remove(unit, ec) && ec)
                common::throw_errno(ec.value(), fmt::format("failed to remove {}", unit.string()));
            return {};
        }
    }
    return {};
}

boost::asio::awaitable<deploy::LifecycleCommandOutput> ServiceExecutorAdapter::run_command(std::string command,
                                                                                           std::optional<std::string>) {
    throw common::Error(fmt::format("the local service executor runs no command: {}", command));
    co_return deploy::LifecycleCommandOutput{};
}

boost::asio::awaitable<void> ServiceExecutorAdapter::write_artifact(std::string target, std::string) {
    throw common::Error(fmt::format("the local service executor writes no artifact: {}", target));
    co_return;
}

boost::asio::awaitable<void> ServiceExecutorAdapter::stage_binary(std::string, std::string) {
    stage_service_binary(options_);
    co_return;
}

boost::asio::awaitable<deploy::LifecycleCommandOutput> ServiceExecutorAdapter::service_control(
    std::string, ServiceControlAction action) {
    try {
        co_return deploy::LifecycleCommandOutput{perform_service_control(options_, action), {}, 0};
    } catch (const std::exception& e) {
        co_return deploy::LifecycleCommandOutput{{}, common::error_line(e), 1};
    }
}

}  // namespace kestovarn::service
