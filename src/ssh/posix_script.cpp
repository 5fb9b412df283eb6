#include "ssh/posix_script.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/error.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

namespace {

// The command prints a line feed before its marker: a marker line always starts one.
std::string marker_line(std::string_view marker, std::string_view suffix = {}) {
    return format_msg("\n{}{}\n", marker, suffix);
}

}  // namespace

std::string new_script_marker() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::throw_errno(errno, std::string(msg::script_marker_failed));
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string marker = "kestovarn-";
    for (const auto b : bytes) marker += format_msg("{:02x}", b);
    return marker;
}

std::string posix_script_command(std::string_view marker, std::size_t script_bytes) {
    return format_msg(msg::posix_script_command, marker, script_bytes);
}

std::string framed_posix_script(std::string_view script) { return format_msg("{{\n{}\n}}\n", script); }

std::string script_answer(std::string_view stdout_text, std::string_view marker) {
    const auto line = marker_line(marker);
    if (const auto at = stdout_text.find(line); at != std::string_view::npos)
        return std::string(stdout_text.substr(at + line.size()));
    if (stdout_text.find(marker_line(marker, msg::no_dd_suffix)) != std::string_view::npos)
        throw common::Error(std::string(msg::no_dd));
    const auto printed = trim_unicode_space(stdout_text);
    if (!printed.empty()) throw common::Error(format_msg(msg::login_shell_printed, printed.substr(0, printed.find('\n'))));
    return {};
}

asio::awaitable<CommandOutput> run_posix_script(const SshSession& session, std::string script,
                                                std::optional<std::string> payload,
                                                std::optional<std::chrono::steady_clock::duration> time_limit) {
    const auto marker = new_script_marker();
    auto text = framed_posix_script(script);
    const auto command = posix_script_command(marker, text.size());
    if (payload) text += *payload;
    auto out = co_await run_ssh_command_with_input(session, command, std::move(text), time_limit, marker_line(marker));
    out.stdout_text = script_answer(out.stdout_text, marker);
    co_return out;
}

asio::awaitable<std::string> run_posix_script_checked(const SshSession& session, std::string script) {
    auto out = co_await run_posix_script(session, std::move(script));
    if (out.exit_status != 0)
        throw common::Error(format_msg(msg::command_status, out.exit_status, trim_unicode_space(out.stderr_text)));
    co_return std::move(out.stdout_text);
}

asio::awaitable<void> upload_with_posix_script(const SshSession& session, std::string script, std::string data) {
    const auto marker = new_script_marker();
    auto text = framed_posix_script(script);
    const auto command = posix_script_command(marker, text.size());
    text += data;
    const auto line = marker_line(marker);
    const auto printed = co_await upload_file_over_ssh(session, command, std::move(text), upload_stall_limit, line);
    // The upload never started: why, from what the login printed.
    if (printed.find(line) == std::string::npos) {
        script_answer(printed, marker);
        throw common::Error(std::string(msg::command_never_started));
    }
}

asio::awaitable<ChannelStream> open_posix_script_channel(const SshSession& session, std::string script) {
    const auto marker = new_script_marker();
    const auto text = framed_posix_script(script);
    auto channel = co_await open_ssh_command_channel(session, posix_script_command(marker, text.size()));
    const auto line = marker_line(marker);
    std::string printed;
    std::array<char, 4096> buf{};
    while (printed.find(line) == std::string::npos) {
        if (printed.size() > command_output_limit)
            throw common::Error(format_msg(msg::output_exceeded, command_output_limit, "stdout"));
        std::size_t n = 0;
        try {
            n = co_await channel.async_read_some(asio::buffer(buf), asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            script_answer(printed, marker);
            throw common::Error(std::string(msg::command_never_started));
        }
        printed.append(buf.data(), n);
    }
    co_await asio::async_write(channel, asio::buffer(text), asio::use_awaitable);
    co_return channel;
}

}  // namespace kestovarn::ssh
