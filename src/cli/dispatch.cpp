#include "cli/dispatch.hpp"
#include "cli/session_clients.hpp"

#include <cstdio>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "cli/daemon_clients.hpp"
#include "cli/deploy_commands.hpp"
#include "cli/node.hpp"
#include "cli/route_command.hpp"
#include "cli/runtime.hpp"
#include "cli/service_command.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/output.hpp"
#include "config/commands.hpp"
#include "config/endpoint.hpp"
#include "config/resolve.hpp"
#include "control/client.hpp"
#include "native/forward.hpp"
#include "proxy/entry.hpp"
#include "remote/remote_command.hpp"
#include "reverse/remote_listener.hpp"
#include "reverse/reverse_mode.hpp"

namespace kestovarn::cli {

namespace {

using Handler = boost::asio::awaitable<void> (*)(CliCommand&, CommandContext&);

struct DispatchRow {
    std::string_view word;
    Handler run;
};

// `config` reads and writes config.toml itself (and standard input for import-descriptor),
// so it runs on the blocking pool and gets no configuration from here.
boost::asio::awaitable<void> run_config(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Config>(command).args;
    // Named first: g++ 12 destroys temporaries in a co_await argument list twice.
    std::function<std::string()> work = [&args] { return config::run_config_command(args.command, std::cin); };
    auto text = co_await run_blocking(context.blocking(), std::move(work));
    common::write_stdout(text);
}

// `proxy`: the route's settings resolved from `[defaults]` and the target's profile, then
// the controller in this process until shutdown.
boost::asio::awaitable<void> run_proxy_command(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Proxy>(command).args;
    config::apply_config_sections(context.config(), args, std::nullopt);
    co_await native::run_forward_proxy(std::move(args));
}

// `reverse`: the listener on the SSH host, this machine the egress.
boost::asio::awaitable<void> run_reverse(CliCommand& command, CommandContext& context) {
    auto& a = std::get<cli_cmd::Reverse>(command).args;
    records::ReverseTaskArgs task = std::move(a);
    co_await reverse::run_reverse_mode(context.config(), std::move(task));
}

boost::asio::awaitable<void> run_route(CliCommand& command, CommandContext& context) {
    co_await run_route_command(context.config(), std::get<cli_cmd::Route>(command).args);
}

// `remote` gets no configuration: it is the far side, started by the near side.
boost::asio::awaitable<void> run_remote(CliCommand& command, CommandContext&) {
    auto& args = std::get<cli_cmd::Remote>(command).args;
    // The reverse listener needs the local proxy front end, which lives above the far side.
    if (!args.command && args.reverse_socks) {
        co_await reverse::run_remote_reverse_socks(*args.reverse_socks);
        co_return;
    }
    remote::RemoteArgs remote_args;
    if (args.command) remote_args.admin = remote::RemoteAdmin{std::get<remote_cmd::Admin>(*args.command).json};
    remote_args.stdio = args.stdio;
    remote_args.tcp_listen = args.tcp_listen;
    remote_args.token = args.token;
    co_await remote::run_remote_command(std::move(remote_args));
}

boost::asio::awaitable<void> run_control(CliCommand& command, CommandContext& context) {
    auto& args = std::get<cli_cmd::Control>(command).args;
    const auto& daemon = context.config().daemon;
    control::ControlConfig control_config;
    if (daemon.control_listen) control_config.control_listen = config::tcp_endpoint_of(*daemon.control_listen);
    control_config.control_endpoint = daemon.control_endpoint;
    control::ControlArgs control_args;
    control_args.addr = config::tcp_endpoint_of(args.addr);
    control_args.endpoint = args.endpoint;
    std::visit(
        [&](const auto& sub) {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, control_cmd::Status>) {
                control_args.command = control::ControlCommand::Status;
            } else if constexpr (std::is_same_v<T, control_cmd::Shutdown>) {
                control_args.command = control::ControlCommand::Shutdown;
            } else if constexpr (std::is_same_v<T, control_cmd::Connect>) {
                control_args.command = control::ControlCommand::Connect;
                control_args.profile = sub.profile;
            } else {
                control_args.command = control::ControlCommand::Disconnect;
                control_args.profile = sub.profile;
            }
        },
        args.command);
    co_await control::run_control_command(std::move(control_config), std::move(control_args));
}

// The commands this build runs, by top-level word. A command without a row parses and
// extracts fully and then fails with the not-available error; hooking one up is adding its
// row, e.g. {"remote", run_remote} with run_remote taking the CliCommand and the context.
constexpr DispatchRow dispatch_table[] = {
    {"config", run_config},
    {"control", run_control},
    {"daemon", run_daemon},
    {"daemon-install-worker", run_daemon_install_worker},
    {"doctor", run_doctor},
    {"down", run_down},
    {"events", run_events},
    {"host", run_host},
    {"install-remote", run_install_remote},
    {"node", run_node},
    {"proxy", run_proxy_command},
    {"remote", run_remote},
    {"reverse", run_reverse},
    {"route", run_route},
    {"service", run_service},
    {"status", run_status},
    {"up", run_up},
    {"vscode", run_vscode},
};

const DispatchRow* find_row(std::string_view word) {
    for (const auto& row : dispatch_table)
        if (row.word == word) return &row;
    return nullptr;
}

}  // namespace

void CommandContext::check_config_writable() const {
    if (!load_error_) return;
    try {
        std::rethrow_exception(load_error_);
    } catch (...) {
        common::rethrow_with_context(std::string(config_save_refused));
    }
}

config::ConfigFile CommandContext::update_config(const std::function<void(config::ConfigFile&)>& change) const {
    check_config_writable();
    return config::update_config(change);
}

CommandContext load_command_context() {
    try {
        return CommandContext(config::load_config(), nullptr);
    } catch (const std::exception& e) {
        common::logger("kestovarn")->warn("{} error={}", config_fallback_warning, common::error_chain(e).front());
        return CommandContext(config::ConfigFile{}, std::current_exception());
    }
}

boost::asio::awaitable<void> run_cli(Cli cli, boost::asio::thread_pool& blocking) {
    auto context = load_command_context();
    context.set_blocking(blocking);
    auto word = cli_command_words[cli.command.index()];
    const auto* row = find_row(word);
    if (!row) throw common::Error(fmt::format(fmt::runtime(not_available_message), word));
    co_await row->run(cli.command, context);
}

}  // namespace kestovarn::cli
