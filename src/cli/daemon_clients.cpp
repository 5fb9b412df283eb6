#include "cli/daemon_clients.hpp"

#include <functional>

#include <fmt/format.h>

#include "cli/session_clients.hpp"
#include "common/error.hpp"
#include "config/identity.hpp"
#include "daemon/protocol.hpp"
#include "diagnostics/doctor.hpp"
#include "diagnostics/exchange.hpp"
#include "diagnostics/messages.hpp"
#include "diagnostics/render.hpp"
#include "diagnostics/unavailable.hpp"

namespace kestovarn::cli {
namespace {

namespace msg = diagnostics::msg;

nlohmann::json encoded(const daemon::NodeRequest& request, std::string_view failure) {
    return common::with_context(failure, [&] { return request.to_json_value(); });
}

}  // namespace

boost::asio::awaitable<void> run_events(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Events>(command).args;
    auto request = daemon::NodeRequest::make("job_events");
    request.id = args.job;
    std::function<nlohmann::json()> fallback = [job = args.job] { return diagnostics::daemon_unavailable_events(job); };
    co_await diagnostics::send_and_print(args.endpoint, diagnostics::control_token(args.token, context.config()),
                                         encoded(request, msg::encode_events_failed), args.json, std::move(fallback));
}

boost::asio::awaitable<void> run_doctor(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Doctor>(command).args;
    diagnostics::DoctorOptions options{args.target, args.endpoint, args.token, args.json, args.report};
    co_await diagnostics::run_daemon_report_command(std::move(options), context.config(),
                                                    context.blocking().get_executor());
}

boost::asio::awaitable<void> run_vscode(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Vscode>(command).args;
    if (auto* up = std::get_if<vscode_cmd::Up>(&args.command)) co_return co_await run_vscode_up(up->args, context);
    if (auto* status = std::get_if<vscode_cmd::Status>(&args.command))
        co_return co_await run_vscode_status(status->args, context);
    if (auto* apply = std::get_if<vscode_cmd::ApplySettings>(&args.command))
        co_return co_await run_vscode_apply_settings(apply->args, context);
    const auto& a = std::get<vscode_cmd::Diagnose>(args.command).args;
    diagnostics::DoctorOptions options{std::nullopt, a.endpoint, a.token, a.json, a.report};
    co_await diagnostics::run_daemon_report_command(std::move(options), context.config(),
                                                    context.blocking().get_executor());
}

boost::asio::awaitable<void> run_daemon_update(const DaemonArgs& args, CommandContext& context) {
    const auto& update = std::get<daemon_cmd::Update>(args.command);
    auto source = diagnostics::resolve_update_source(update.source);
    auto request = encoded(daemon::NodeRequest::daemon_update(source), msg::encode_update_failed);
    std::function<nlohmann::json()> fallback = [source] { return diagnostics::daemon_update_unavailable(source); };
    co_await diagnostics::send_and_print(config::default_control_endpoint(), context.config().daemon.token,
                                         std::move(request), args.json, std::move(fallback));
}

}  // namespace kestovarn::cli
