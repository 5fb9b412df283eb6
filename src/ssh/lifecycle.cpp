#include "ssh/lifecycle.hpp"

#include <fmt/format.h>

#include "common/endpoint.hpp"
#include "common/error.hpp"
#include "ssh/posix_script.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

std::string_view service_control_action_name(ServiceControlAction action) {
    static constexpr std::string_view names[] = {"install", "start", "stop", "status", "rollback"};
    return names[static_cast<std::size_t>(action)];
}

asio::awaitable<void> LifecycleExecutor::stage_binary(std::string source, std::string destination) {
    throw common::Error(format_msg(msg::stage_unsupported, source, destination));
    co_return;
}

asio::awaitable<std::string> LifecycleExecutor::read_artifact(std::string target) {
    throw common::Error(format_msg(msg::read_artifact_unsupported, target));
    co_return std::string();
}

asio::awaitable<void> LifecycleExecutor::probe_tcp(asio::ip::tcp::endpoint address) {
    throw common::Error(format_msg(msg::probe_unsupported, common::endpoint_text(address)));
    co_return;
}

asio::awaitable<LifecycleCommandOutput> LifecycleExecutor::service_control(std::string service,
                                                                           ServiceControlAction action) {
    throw common::Error(format_msg(msg::service_unsupported, service_control_action_name(action), service));
    co_return LifecycleCommandOutput{};
}

asio::awaitable<LifecycleCommandOutput> SshExecutor::run_command(std::string command,
                                                                 std::optional<std::string> stdin_text) {
    CommandOutput out;
    if (posix_) {
        out = co_await run_posix_script(session_, std::move(command), std::move(stdin_text));
    } else {
        out = co_await run_ssh_command_with_input(session_, std::move(command), std::move(stdin_text));
    }
    co_return LifecycleCommandOutput{std::move(out.stdout_text), std::move(out.stderr_text),
                                     static_cast<std::int32_t>(out.exit_status)};
}

asio::awaitable<void> SshExecutor::write_artifact(std::string target, std::string contents) {
    if (posix_) {
        co_await upload_with_posix_script(session_, std::move(target), std::move(contents));
    } else {
        co_await upload_file_over_ssh(session_, std::move(target), std::move(contents));
    }
}

asio::awaitable<std::string> SshExecutor::read_artifact(std::string target) {
    CommandOutput out;
    try {
        if (posix_) {
            out = co_await run_posix_script(session_, target);
        } else {
            out = co_await run_ssh_command_with_input(session_, target, std::nullopt);
        }
    } catch (...) {
        common::rethrow_with_context(format_msg(msg::read_artifact_failed, target));
    }
    if (out.exit_status != 0)
        throw common::Error(format_msg(msg::read_artifact_status, out.exit_status, trim_unicode_space(out.stderr_text)));
    co_return std::move(out.stdout_text);
}

asio::awaitable<void> SshExecutor::probe_tcp(asio::ip::tcp::endpoint address) {
    try {
        auto stream = co_await open_ssh_direct_tcpip(session_, address.address().to_string(), address.port());
        stream.close();
    } catch (...) {
        common::rethrow_with_context(format_msg(msg::probe_failed, common::endpoint_text(address)));
    }
}

}  // namespace kestovarn::ssh
