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
#include "common/file_read.hpp"
#include "common/output.hpp"
#include "common/unique_fd.hpp"
#include "deploy/workflow.hpp"
#include "service/executor.hpp"
#include "service/report.hpp"
#include "service/unit.hpp"

namespace kestovarn::service {

namespace {

std::optional<ConfigSnapshot> take_snapshot(const LocalServiceOptions& o) {
    if (!o.config) return std::nullopt;
    const auto failed = fmt::format("failed to snapshot existing config {}", o.config_path.string());
    auto read = common::try_read_file(o.config_path);
    if (read.error == ENOENT) return ConfigSnapshot{SnapshotAbsent{}};
    if (read.error != 0) common::throw_errno(read.error, failed);
    return ConfigSnapshot{std::move(read.text)};
}

// Calls `fn(in_target, in_a, in_b)` for each daemon default an install saves: the values
// of `[daemon]` and `[identity]`.
template <class Fn>
void each_daemon_default(config::ConfigFile& target, const config::ConfigFile& a, const config::ConfigFile& b, Fn fn) {
    using D = config::DaemonConfig;
    using I = config::NodeIdentity;
    const auto daemon = [&](auto... m) { (fn(target.daemon.*m, a.daemon.*m, b.daemon.*m), ...); };
    const auto identity = [&](auto... m) { (fn(target.identity.*m, a.identity.*m, b.identity.*m), ...); };
    daemon(&D::control_listen, &D::control_endpoint, &D::transport_listen, &D::tls_transport_listen,
           &D::quic_transport_listen, &D::quic_max_bidi_streams, &D::quic_stream_receive_window,
           &D::quic_receive_window, &D::quic_keep_alive_interval_secs, &D::quic_idle_timeout_secs, &D::tls_cert,
           &D::tls_key, &D::tls_client_ca, &D::token, &D::token_metadata, &D::report_to, &D::routes_path,
           &D::route_autostart);
    identity(&I::node_id, &I::node_name, &I::secret, &I::cert, &I::key, &I::ca);
}

// What the install's save found and wrote, for its rollback.
struct SavedDefaults {
    ConfigSnapshot before;
    config::ConfigFile before_document;
    config::ConfigFile written;
};

// The daemon defaults the install resolved, applied to config.toml as it is now under the
// file lock: values other writers stored since the install read the file stay.
SavedDefaults save_daemon_defaults(const LocalServiceOptions& o) {
    config::ConfigFileLock lock;
    SavedDefaults s{*take_snapshot(o), config::load_config(), {}};
    s.written = s.before_document;
    each_daemon_default(s.written, *o.config_read, *o.config, [](auto& target, const auto& read, const auto& wanted) {
        if (read != wanted) target = wanted;
    });
    config::save_config(s.written);
    return s;
}

// Under the file lock: the file as the save found it while it still holds what the save
// wrote; after another writer changed it, only the defaults this save set (and nobody
// changed since) go back, and that writer's change stays.
void roll_back_daemon_defaults(const LocalServiceOptions& o, const SavedDefaults& s) {
    config::ConfigFileLock lock;
    const auto now = *take_snapshot(o);
    const auto* bytes = std::get_if<std::string>(&now);
    if (!bytes) return;  // removed by someone else: nothing of this save is left
    if (*bytes == config::encode_config_toml(s.written)) {
        restore_config_snapshot(o.config_path, s.before);
        return;
    }
    auto current = config::load_config();
    const auto unchanged = current;
    each_daemon_default(current, s.before_document, s.written, [](auto& target, const auto& before, const auto& wrote) {
        if (before != wrote && target == wrote) target = before;
    });
    if (current != unchanged) config::save_config(current);
}

void print(const std::string& line) { common::write_stdout(line); }

// Takes back what the save wrote; a failure there replaces the error being handled.
[[noreturn]] void roll_back_and_rethrow(const LocalServiceOptions& o, const std::optional<SavedDefaults>& saved,
                                        std::exception_ptr error) {
    if (saved) {
        roll_back_daemon_defaults(o, *saved);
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
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) common::throw_errno(errno, failed);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) common::throw_errno(errno, failed);
        done += static_cast<std::size_t>(n);
    }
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
    // Read first so that an unreadable file stops the install before anything changes; the
    // rollback's snapshot is taken under the file lock when the defaults are saved.
    take_snapshot(o);
    switch (o.selection.next_action) {
        case NextAction::start_or_repair:
        case NextAction::install: break;
        case NextAction::reuse:
            if (o.action == ServiceAction::install) break;
            print(fmt::format("selected existing {} service at {}; no install required\n",
                              o.system_scope ? "system" : "user", service_name));
            co_return;
        case NextAction::unavailable:
            throw common::Error("no persistent service scope could be selected; no install target available");
    }
    // A unit that systemd could not read fails here, before config.toml is saved or the
    // program copied.
    (void)local_unit_text(o);
    std::optional<SavedDefaults> saved;
    if (o.config) {
        // A failed save wrote nothing, so there is nothing to take back.
        saved = save_daemon_defaults(o);
        print(fmt::format("saved daemon defaults to {}\n", o.config_path.string()));
    }
    std::exception_ptr failure;
    try {
        co_await run_service_lifecycle_workflow(o, lifecycle_operation(o.action));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) roll_back_and_rethrow(o, saved, failure);
}

}  // namespace kestovarn::service
