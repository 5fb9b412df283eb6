// POSIX scripts on a remote Unix host. The user's login shell reads the exec request's text
// and may be fish or csh, and its start-up files may print or read standard input: every
// script therefore goes to `sh` on standard input behind a command line that every login
// shell reads alike. That command line prints a marker made for the run once the start-up
// is over, and only then is the script sent, so what the start-up files print is not taken
// for the answer and what they read is not the script. Every POSIX script the program sends
// runs through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ssh/channels.hpp"

namespace kestovarn::ssh {

// A marker for one run, which no start-up file can know: "kestovarn-" and 32 random hex digits.
std::string new_script_marker();

// The exec request's text for a script of `script_bytes` bytes: `sh` prints a line feed and
// the marker line, reads exactly those bytes from standard input (dd, one at a time), so
// that what follows them stays for the script, and runs them. Without `dd` it prints the
// marker followed by " no-dd" instead. It holds no backslash, "!" or line feed, which fish
// or csh would read otherwise.
std::string posix_script_command(std::string_view marker, std::size_t script_bytes);
// `script` as it is sent: one brace group, so that a script cut short runs none of itself.
std::string framed_posix_script(std::string_view script);
// What the script printed after the marker line (at the start of a line: a banner without a
// final line feed ends at the command's own). Without one the script never ran: a login
// shell's text is an error that says so, a host without `dd` one that names it; no text at
// all is the empty answer.
std::string script_answer(std::string_view stdout_text, std::string_view marker);

// `script` run by `sh` with `payload` after it on standard input; stdout is the answer.
boost::asio::awaitable<CommandOutput> run_posix_script(
    const SshSession& session, std::string script, std::optional<std::string> payload = std::nullopt,
    std::optional<std::chrono::steady_clock::duration> time_limit = command_time_limit);
// The answer of a script that must exit 0 (else "remote command exited with status ...").
boost::asio::awaitable<std::string> run_posix_script_checked(const SshSession& session, std::string script);
// `script` reads `data` from its standard input (upload_file_over_ssh's rules).
boost::asio::awaitable<void> upload_with_posix_script(const SshSession& session, std::string script, std::string data);
// `script` started with the channel as its standard input and output: what is read from the
// returned stream is what the script prints (a helper it execs), what is written its input.
// What the login printed before it, up to command_output_limit, is skipped; the caller bounds
// the wait.
boost::asio::awaitable<ChannelStream> open_posix_script_channel(const SshSession& session, std::string script);

}  // namespace kestovarn::ssh
