// POSIX scripts on a remote Unix host. The user's login shell reads the exec request's text
// and may be fish or csh, and its start-up files may print: every script therefore goes to
// `sh` on standard input behind a command line that every login shell reads alike, and
// prints a marker line before its answer, so that what the start-up files print is not taken
// for the answer. Every POSIX script the program sends runs through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ssh/channels.hpp"

namespace kestovarn::ssh {

// The line a script prints before its answer.
inline constexpr std::string_view script_answer_marker = "kestovarn-script-answer";

// The exec request's text for a script of `script_bytes` bytes sent first on standard input:
// `sh` reads exactly those bytes (dd, one at a time), so that a payload after them stays for
// the script, and runs them. It holds no backslash, "!" or line feed, which fish or csh would
// read otherwise.
std::string posix_script_command(std::size_t script_bytes);
// `script` as it is sent: one brace group, so that a script cut short runs none of itself,
// opened by the marker line.
std::string framed_posix_script(std::string_view script);
// What the script printed after the marker line. Without one the script never ran: a login
// shell's text is an error that says so; no text at all is the empty answer.
std::string script_answer(std::string_view stdout_text);

// `script` run by `sh` with `payload` after it on standard input; stdout is the answer.
boost::asio::awaitable<CommandOutput> run_posix_script(
    const SshSession& session, std::string script, std::optional<std::string> payload = std::nullopt,
    std::optional<std::chrono::steady_clock::duration> time_limit = command_time_limit);
// The answer of a script that must exit 0 (else "remote command exited with status ...").
boost::asio::awaitable<std::string> run_posix_script_checked(const SshSession& session, std::string script);
// `script` reads `data` from its standard input (upload_file_over_ssh's rules).
boost::asio::awaitable<void> upload_with_posix_script(const SshSession& session, std::string script, std::string data);

}  // namespace kestovarn::ssh
