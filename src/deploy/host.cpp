#include "deploy/host.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "deploy/descriptor.hpp"
#include "deploy/helper.hpp"
#include "deploy/install.hpp"
#include "deploy/messages.hpp"
#include "deploy/quoting.hpp"
#include "deploy/remote_commands.hpp"
#include "deploy/service_plan.hpp"
#include "deploy/ssh_target.hpp"
#include "ssh/posix_script.hpp"

namespace kestovarn::deploy {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t longest_exec_timeout_secs = 100ull * 365 * 24 * 3600;  // beyond it: no effective limit

asio::awaitable<std::string> remote_executable(const ssh::SshSession& session, const InstallRemoteArgs& s) {
    if (s.remote_path) co_return *s.remote_path;
    if (s.remote_os == config::RemotePlatform::Windows) co_return std::string(msg::locator_windows);
    co_return co_await remote_binary_locator_script(session, s.remote_os);
}

// The command line of every subcommand but exec and start. No token goes on it: the
// remote control client takes the one in its own config.toml.
std::string remote_command_line(const HostSubcommand& command, const std::string& bin, const InstallRemoteArgs& s) {
    return std::visit(
        [&](const auto& sub) -> std::string {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, host::Status>) return host_status_command(bin, s.remote_tcp);
            else if constexpr (std::is_same_v<T, host::NodeControl>)
                return node_control_command_line(bin, s.remote_control, std::nullopt, sub.command);
            else if constexpr (std::is_same_v<T, host::NodeSend>)
                return node_control_send_command_line(bin, s.remote_control, std::nullopt, sub.request);
            else if constexpr (std::is_same_v<T, host::Stop>) return host_stop_command(s.remote_tcp);
            else if constexpr (std::is_same_v<T, host::Restart>) return format_deploy_remote_command(bin, s);
            else if constexpr (std::is_same_v<T, host::Logs>) return host_logs_command(s.remote_tcp, sub.lines);
            else if constexpr (std::is_same_v<T, host::Clean>) return host_clean_command(bin, s.remote_tcp);
            else if constexpr (std::is_same_v<T, host::Doctor>) return host_doctor_command(bin, s.remote_tcp);
            else return {};
        },
        command);
}

asio::awaitable<std::string> remote_command_output(const InstallRemoteArgs& settings, const HostSubcommand& command) {
    auto session = co_await connect_ssh_target(settings);
    const auto bin = co_await remote_executable(session, settings);
    const auto line = remote_command_line(command, bin, settings);
    if (settings.remote_os == config::RemotePlatform::Windows) co_return co_await ssh::run_ssh_command(session, line);
    co_return co_await ssh::run_posix_script_checked(session, line);
}

asio::awaitable<void> run_remote_command(const InstallRemoteArgs& settings, const HostSubcommand& command) {
    const auto out = co_await remote_command_output(settings, command);
    common::write_stdout(out);
}

std::string read_all_stdin() {
    try {
        std::cin.exceptions(std::ios::badbit);
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } catch (...) {
        common::rethrow_with_context("failed to read host exec stdin");
    }
}


asio::awaitable<void> run_exec(const InstallRemoteArgs& settings, const host::Exec& exec) {
    auto session = co_await connect_ssh_target(settings);
    if (!exec.stdin_) throw common::Error("host exec currently requires --stdin");
    auto script = read_all_stdin();
    const auto secs = std::max<std::uint64_t>(exec.timeout_secs, 1);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = common::deadline_duration(secs < longest_exec_timeout_secs ? secs : UINT64_MAX);
    // The race below is the run's only time limit.
    auto raced = co_await common::outcome_within(
        ssh::run_ssh_command_with_input(session, "sh -s", std::move(script), std::nullopt), limit);
    if (raced && raced->error) {
        try {
            std::rethrow_exception(raced->error);
        } catch (...) {
            common::rethrow_with_context("host exec failed");
        }
    }
    const auto duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (!raced) {
        if (!exec.json) throw common::Error(fmt::format("host exec {} timed out after {}s", exec.label, secs));
        common::write_stdout(host_result_object(settings.target, exec.label, std::nullopt, "",
                                        fmt::format("host exec timed out after {}s", secs), duration_ms, true)
                         .dump(2) +
                     "\n");
        co_return;
    }
    const auto& out = *raced->value;
    const auto status = static_cast<std::int32_t>(out.exit_status);
    if (exec.json) {
        common::write_stdout(host_result_object(settings.target, exec.label, status, out.stdout_text, out.stderr_text,
                                        duration_ms, false)
                         .dump(2) +
                     "\n");
        co_return;
    }
    common::write_stdout(out.stdout_text);
    if (status != 0)
        throw common::Error(
            fmt::format("host exec {} exited with status {}: {}", exec.label, status, common::trim_unicode_space(out.stderr_text)));
}

asio::awaitable<void> run_start(config::ConfigFile config, const std::string& alias, const InstallRemoteArgs& typed,
                                InstallRemoteArgs settings, UpdateConfig update) {
    const auto identity = config::fill_node_identity_defaults(config);
    InstallRemoteArgs args = std::move(settings);
    if (!args.remote_token) args.remote_token = config::generate_secure_token();
    args.remote_os = typed.remote_os;
    args.persist = typed.persist;
    args.remote_tcp = typed.remote_tcp;
    args.remote_control = typed.remote_control;
    args.remote_tls_transport = typed.remote_tls_transport;
    args.remote_quic_transport = typed.remote_quic_transport;
    args.remote_tls_cert = typed.remote_tls_cert;
    args.remote_tls_key = typed.remote_tls_key;
    args.remote_tls_client_ca = typed.remote_tls_client_ca;
    args.local_node_id = identity.node_id;
    args.local_node_name = identity.node_name;
    args.local_control_endpoint = config.daemon.control_endpoint;
    args.local_transport = config.daemon.transport_listen;
    auto installed = co_await install_remote_node(std::move(args));
    // The remote node now knows this identity: it is recorded unless another writer stored
    // one meanwhile.
    update([&](config::ConfigFile& file) {
        config::fill_unset_identity(file.identity, identity);
        adopt_into(file, alias, installed);
    });
}

}  // namespace

std::string node_profile_command(std::string_view word, std::string_view profile) {
    return fmt::format("{} {}", word, posix_word(profile));
}

nlohmann::json host_result_object(const std::string& target, const std::string& label,
                                  std::optional<std::int32_t> exit_code, const std::string& stdout_text,
                                  const std::string& stderr_text, std::uint64_t duration_ms, bool timed_out) {
    nlohmann::json j = nlohmann::json::object();
    j["duration_ms"] = duration_ms;
    j["exit_code"] = common::or_null(exit_code);
    j["kind"] = "host_exec";
    j["label"] = label;
    j["ok"] = !timed_out && exit_code && *exit_code == 0;
    j["stderr"] = stderr_text;
    j["stdout"] = stdout_text;
    j["target"] = target;
    j["timed_out"] = timed_out;
    return j;
}

asio::awaitable<std::string> remote_node_send(config::ConfigFile config, InstallRemoteArgs options,
                                              nlohmann::json request) {
    config::resolve_target_settings(config, options, std::nullopt);
    const HostSubcommand command = host::NodeSend{std::move(request)};
    co_return co_await remote_command_output(options, command);
}

asio::awaitable<void> run_host_command(config::ConfigFile config, HostArgs args, UpdateConfig update) {
    const std::string alias = args.options.target;
    InstallRemoteArgs settings = args.options;
    config::resolve_target_settings(config, settings, std::nullopt);
    if (std::holds_alternative<host::Start>(args.command)) {
        co_await run_start(std::move(config), alias, args.options, std::move(settings), std::move(update));
    } else if (const auto* exec = std::get_if<host::Exec>(&args.command)) {
        co_await run_exec(settings, *exec);
    } else {
        co_await run_remote_command(settings, args.command);
    }
}

}  // namespace kestovarn::deploy
