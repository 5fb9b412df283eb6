#include "cli/service_command.hpp"

#include "config/identity.hpp"
#include "service/command.hpp"

namespace kestovarn::cli {

namespace {

service::ServiceScope scope_of(std::uint8_t index) { return static_cast<service::ServiceScope>(index); }

// An install saves config.toml; after a failed load the fallback document must not
// replace the user's file, so the refusal comes before anything is done.
void refuse_install_after_failed_load(const service::ServiceArgs& args, const CommandContext& context) {
    if (context.loaded_from_fallback() &&
        (args.action == service::ServiceAction::install || args.action == service::ServiceAction::ensure))
        context.check_config_writable();
}

}  // namespace

service::ServiceArgs service_args_of(const ServiceArgs& a) {
    service::ServiceArgs s;
    s.scope = scope_of(static_cast<std::uint8_t>(a.scope));
    s.control = a.control;
    s.transport = a.transport;
    s.no_transport = a.no_transport;
    s.token = a.token;
    s.tls_transport = a.tls_transport;
    s.quic_transport = a.quic_transport;
    s.tls_cert = a.tls_cert;
    s.tls_key = a.tls_key;
    s.tls_client_ca = a.tls_client_ca;
    s.report_to = a.report_to;
    s.install_dir = a.install_dir;
    s.no_copy = a.no_copy;
    s.json = a.json;
    s.elevate = a.elevate;
    s.action = static_cast<service::ServiceAction>(a.command.index());
    return s;
}

std::optional<service::ServiceArgs> daemon_service_args(const DaemonArgs& a) {
    service::ServiceArgs s;
    s.scope = scope_of(static_cast<std::uint8_t>(a.scope));
    s.json = a.json;
    if (const auto* install = std::get_if<daemon_cmd::Install>(&a.command)) {
        s.action = service::ServiceAction::install;
        s.elevate = install->elevate;
        s.no_copy = install->no_copy;
        s.control = config::default_control_endpoint();
    } else if (std::holds_alternative<daemon_cmd::Uninstall>(a.command)) {
        s.action = service::ServiceAction::uninstall;
    } else if (std::holds_alternative<daemon_cmd::Start>(a.command)) {
        s.action = service::ServiceAction::start;
    } else if (std::holds_alternative<daemon_cmd::Stop>(a.command)) {
        s.action = service::ServiceAction::stop;
    } else {
        return std::nullopt;
    }
    return s;
}

boost::asio::awaitable<void> run_daemon_service(service::ServiceArgs args, CommandContext& context) {
    refuse_install_after_failed_load(args, context);
    auto config = context.config();
    co_await service::run_service_command(std::move(args), config);
}

boost::asio::awaitable<void> run_service(CliCommand& command, CommandContext& context) {
    co_await run_daemon_service(service_args_of(std::get<cli_cmd::Service>(command).args), context);
}

boost::asio::awaitable<void> run_daemon_install_worker(CliCommand& command, CommandContext& context) {
    const auto& a = std::get<cli_cmd::DaemonInstallWorker>(command).args;
    service::InstallWorkerArgs args{scope_of(static_cast<std::uint8_t>(a.scope)), a.json, a.install_log, a.no_copy};
    service::ServiceArgs check;
    check.action = service::ServiceAction::install;
    refuse_install_after_failed_load(check, context);
    co_await service::run_install_worker(context.config(), std::move(args));
}

}  // namespace kestovarn::cli
