#include "ssh/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "ssh/channel_core.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/session_core.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<SessionCore>& core_of(const SshSession& session) {
    if (!session.session) throw common::Error(std::string(msg::session_closed));
    return session.session.core();
}

asio::awaitable<std::shared_ptr<ChannelCore>> open_session_channel(std::shared_ptr<SessionCore> core, ChannelMode mode,
                                                                   std::string_view context) {
    try {
        co_return co_await open_channel_on_strand(core, mode, [](ssh_channel ch) { return ssh_channel_open_session(ch); });
    } catch (...) {
        common::rethrow_with_context(std::string(context));
    }
}

asio::awaitable<std::shared_ptr<ChannelCore>> start_command(std::shared_ptr<SessionCore> core, std::string command) {
    auto channel = co_await open_session_channel(core, ChannelMode::stream, msg::open_session_channel_failed);
    if (!co_await exec_on_strand(channel, std::move(command))) {
        auto cause = core->last_error();
        channel->close();
        common::throw_with_cause(std::string(msg::exec_remote_failed), cause);
    }
    co_return channel;
}

void check_utf8(const std::string& text, std::string_view context) {
    if (auto at = invalid_utf8_offset(text); at != std::string::npos) common::throw_with_cause(std::string(context), format_msg(msg::invalid_utf8, at));
}

std::string limit_secs(std::chrono::steady_clock::duration limit) {
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count());
}

asio::awaitable<CommandOutput> run_command(std::shared_ptr<SessionCore> core, std::string command,
                                           std::optional<std::string> input,
                                           std::optional<std::chrono::steady_clock::duration> time_limit,
                                           std::optional<std::string> hold_input_until) {
    WaitLimit limit(core, time_limit);
    const auto timed_out = time_limit ? format_msg(msg::command_timed_out, limit_secs(*time_limit)) : std::string();
    auto channel = co_await open_session_channel(core, ChannelMode::collect, msg::open_command_channel_failed);
    channel->collect_limit = command_output_limit;
    if (!co_await exec_on_strand(channel, std::move(command))) {
        auto cause = core->last_error();
        channel->close();
        throw common::Error(cause);
    }
    if (hold_input_until && !co_await wait_output_on_strand(channel, *hold_input_until, limit)) input.reset();
    if (input) {
        try {
            co_await write_all_on_strand(channel, *input, limit, timed_out);
        } catch (...) {
            channel->close();
            common::rethrow_with_context(std::string(msg::send_stdin_failed));
        }
    }
    if (!channel->dead && !channel->remote_closed) ssh_channel_send_eof(channel->raw());
    core->arm();
    co_await wait_closed_on_strand(channel, limit);
    if (!channel->overflowed.empty()) {
        const auto stream = channel->overflowed;
        channel->close();
        throw common::Error(format_msg(msg::output_exceeded, command_output_limit, stream));
    }
    if (!channel->remote_closed && !channel->dead && core->alive()) {
        channel->close();
        throw common::Error(timed_out);
    }
    CommandOutput out{std::move(channel->out), std::move(channel->err), channel->exit_status.value_or(0)};
    channel->close();
    check_utf8(out.stdout_text, msg::stdout_not_utf8);
    check_utf8(out.stderr_text, msg::stderr_not_utf8);
    co_return out;
}

asio::awaitable<std::string> upload(std::shared_ptr<SessionCore> core, std::string command, std::string data,
                                    std::chrono::seconds stall_limit, std::optional<std::string> hold_input_until) {
    WaitLimit limit(core, stall_limit, WaitLimit::Kind::without_progress);
    const auto stalled = format_msg(msg::upload_stalled, stall_limit.count());
    auto channel = co_await open_session_channel(core, ChannelMode::upload, msg::open_upload_channel_failed);
    if (!co_await exec_on_strand(channel, std::move(command))) {
        auto cause = core->last_error();
        channel->close();
        common::throw_with_cause(std::string(msg::exec_upload_failed), cause);
    }
    bool started = true;
    if (hold_input_until) {
        channel->upload_stdout_limit = command_output_limit;
        started = co_await wait_output_on_strand(channel, *hold_input_until, limit);
        if (!started) data.clear();
    }
    try {
        co_await write_all_on_strand(channel, data, limit, stalled);
    } catch (...) {
        channel->close();
        common::rethrow_with_context(std::string(msg::send_upload_failed));
    }
    if (!channel->dead && !channel->remote_closed) ssh_channel_send_eof(channel->raw());
    core->arm();
    co_await wait_closed_on_strand(channel, limit);
    if (!channel->remote_closed && !channel->dead && core->alive()) {
        channel->close();
        throw common::Error(stalled);
    }
    auto status = channel->exit_status;
    auto printed = std::move(channel->out);
    channel->close();
    if (started && status && *status != 0) throw common::Error(format_msg(msg::upload_status, *status));
    co_return printed;
}

}  // namespace

asio::awaitable<ChannelStream> open_ssh_command_channel(const SshSession& session, std::string command) {
    auto core = core_of(session);
    auto caller = co_await asio::this_coro::executor;
    auto channel = co_await asio::co_spawn(core->strand(), start_command(core, std::move(command)), asio::use_awaitable);
    co_return ChannelStream(std::move(channel), caller);
}

asio::awaitable<CommandOutput> run_ssh_command_with_input(const SshSession& session, std::string command,
                                                          std::optional<std::string> stdin_bytes,
                                                          std::optional<std::chrono::steady_clock::duration> time_limit,
                                                          std::optional<std::string> hold_input_until) {
    auto core = core_of(session);
    co_return co_await asio::co_spawn(
        core->strand(),
        run_command(core, std::move(command), std::move(stdin_bytes), time_limit, std::move(hold_input_until)),
        asio::use_awaitable);
}

asio::awaitable<std::string> run_ssh_command(const SshSession& session, std::string command) {
    auto out = co_await run_ssh_command_with_input(session, std::move(command), std::nullopt);
    if (out.exit_status != 0)
        throw common::Error(format_msg(msg::command_status, out.exit_status, trim_unicode_space(out.stderr_text)));
    co_return std::move(out.stdout_text);
}

asio::awaitable<std::string> upload_file_over_ssh(const SshSession& session, std::string command, std::string data,
                                                  std::chrono::seconds stall_limit,
                                                  std::optional<std::string> hold_input_until) {
    auto core = core_of(session);
    co_return co_await asio::co_spawn(
        core->strand(), upload(core, std::move(command), std::move(data), stall_limit, std::move(hold_input_until)),
        asio::use_awaitable);
}

asio::awaitable<ChannelStream> open_ssh_direct_tcpip(const SshSession& session, std::string host, std::uint16_t port) {
    SshOptions destination;
    destination.host_alias = host;
    destination.host_name = std::move(host);
    destination.user = session.options.user;
    destination.port = port;
    co_return co_await open_direct_tcpip_channel(session.session, destination);
}

}  // namespace kestovarn::ssh
