#include "service/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "common/error.hpp"
#include "deploy/workflow.hpp"
#include "service/executor.hpp"
#include "service/report.hpp"
#include "service/unit.hpp"

namespace kestovarn::service {

namespace {

std::optional<ConfigSnapshot> take_snapshot(const LocalServiceOptions& o) {
    if (!o.config) return std::nullopt;
    const auto failed = fmt::format("failed to snapshot existing config {}", o.config_path.string());
    int fd = ::open(o.config_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ConfigSnapshot{SnapshotAbsent{}};
        common::throw_errno(errno, failed);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            common::throw_errno(code, failed);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ConfigSnapshot{std::move(bytes)};
}

void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Puts the snapshot back; a failure there replaces the error being handled.
[[noreturn]] void roll_back_and_rethrow(const LocalServiceOptions& o, const std::optional<ConfigSnapshot>& snapshot,
                                        std::exception_ptr error) {
    if (snapshot) {
        restore_config_snapshot(o.config_path, *snapshot);
        std::fputs(fmt::format("rolled back daemon defaults in {} after service install failure\n",
                               o.config_path.string()).c_str(), stderr);
    }
    std::rethrow_exception(error);
}

}  // namespace

void restore_config_snapshot(const std::filesystem::path& path, const ConfigSnapshot& snapshot) {
    std::error_code ec;
    if (std::holds_alternative<SnapshotAbsent>(snapshot)) {
        if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
            common::throw_errno(ec.value(), fmt::format("failed to remove {}", path.string()));
        return;
    }
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) common::throw_errno(ec.value(), fmt::format("failed to create {}", path.parent_path().string()));
    }
    const auto& bytes = std::get<std::string>(snapshot);
    const auto failed = fmt::format("failed to restore {}", path.string());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) common::throw_errno(errno, failed);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            common::throw_errno(code, failed);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

boost::asio::awaitable<void> run_service_lifecycle_workflow(const LocalServiceOptions& options,
                                                            deploy::LifecycleOperation operation) {
    ServiceExecutorAdapter executor(options);
    deploy::WorkflowEventSink sink;
    const auto target = local_service_target(options);
    auto workflow = deploy::service_lifecycle_workflow(operation, options.source_executable.string(),
                                                       options.installed_binary.string());
    co_await deploy::run_workflow(executor, target, std::move(workflow), sink);
}

boost::asio::awaitable<void> install_service_with_rollback(const LocalServiceOptions& o) {
    const auto snapshot = take_snapshot(o);
    switch (o.selection.next_action) {
        case NextAction::start_or_repair:
        case NextAction::install: break;
        case NextAction::reuse:
            if (o.action == ServiceAction::install) break;
            print(fmt::format("selected existing {} service at {}; no install required\n",
                              o.system_scope ? "system" : "user", service_name));
            co_return;
        case NextAction::unavailable:
            if (snapshot) restore_config_snapshot(o.config_path, *snapshot);
            throw common::Error("no persistent service scope could be selected; no install target available");
    }
    // A unit that systemd could not read fails here, before config.toml is saved or the
    // program copied.
    (void)local_unit_text(o);
    if (o.config) {
        try {
            config::save_config(*o.config);
        } catch (...) {
            roll_back_and_rethrow(o, snapshot, std::current_exception());
        }
        print(fmt::format("saved daemon defaults to {}\n", o.config_path.string()));
    }
    std::exception_ptr failure;
    try {
        co_await run_service_lifecycle_workflow(o, lifecycle_operation(o.action));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) roll_back_and_rethrow(o, snapshot, failure);
}

}  // namespace kestovarn::service
