#include "ssh/posix_script.hpp"

#include "common/error.hpp"
#include "ssh/text.hpp"

namespace kestovarn::ssh {

namespace asio = boost::asio;

std::string posix_script_command(std::size_t script_bytes) {
    return format_msg(msg::posix_script_command, script_bytes);
}

std::string framed_posix_script(std::string_view script) {
    return format_msg("{{\nprintf '%s\\n' '{}'\n{}\n}}\n", script_answer_marker, script);
}

std::string script_answer(std::string_view stdout_text) {
    const std::string line = std::string(script_answer_marker) + "\n";
    const auto at = stdout_text.find(line);
    if (at != std::string_view::npos) return std::string(stdout_text.substr(at + line.size()));
    const auto printed = trim_unicode_space(stdout_text);
    if (!printed.empty()) throw common::Error(format_msg(msg::login_shell_printed, printed.substr(0, printed.find('\n'))));
    return {};
}

asio::awaitable<CommandOutput> run_posix_script(const SshSession& session, std::string script,
                                                std::optional<std::string> payload,
                                                std::optional<std::chrono::steady_clock::duration> time_limit) {
    auto text = framed_posix_script(script);
    const auto command = posix_script_command(text.size());
    if (payload) text += *payload;
    auto out = co_await run_ssh_command_with_input(session, command, std::move(text), time_limit);
    out.stdout_text = script_answer(out.stdout_text);
    co_return out;
}

asio::awaitable<std::string> run_posix_script_checked(const SshSession& session, std::string script) {
    auto out = co_await run_posix_script(session, std::move(script));
    if (out.exit_status != 0)
        throw common::Error(format_msg(msg::command_status, out.exit_status, trim_unicode_space(out.stderr_text)));
    co_return std::move(out.stdout_text);
}

asio::awaitable<void> upload_with_posix_script(const SshSession& session, std::string script, std::string data) {
    auto text = framed_posix_script(script);
    const auto command = posix_script_command(text.size());
    text += data;
    co_await upload_file_over_ssh(session, command, std::move(text));
}

}  // namespace kestovarn::ssh
