// The channel operations every remote task goes through: a live exec channel, a command
// run to its end (with optional stdin), an upload into a command's stdin, and
// direct-tcpip channels. Each opens its own channel on the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/program_runner.hpp"
#include "ssh/session.hpp"

namespace kestovarn::ssh {

// Bytes kept of a command's standard output and of its standard error, each, as the program
// runner keeps of a local child's; one byte more ends the command and fails it. What a remote
// host sends is outside input: a forced command or a broken login script may never stop.
constexpr std::size_t command_output_limit = common::default_output_limit;
// Time a command run to its end may take unless its caller names another limit.
constexpr std::chrono::seconds command_time_limit{60};
// Time an upload may go without the server taking a byte: a slow link still uploads.
constexpr std::chrono::seconds upload_stall_limit{60};

struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::uint32_t exit_status = 0;  // 0 when the server reported none
};

// The command's stdin and stdout as one duplex stream.
boost::asio::awaitable<ChannelStream> open_ssh_command_channel(const SshSession& session, std::string command);
// Runs to the end; a non-zero exit status is not an error here. Output past
// command_output_limit, or a run longer than `time_limit` (none: no limit of its own), closes
// the channel and fails the call. With `hold_input_until`, stdin is sent only once stdout
// holds that text (the command itself has started), and not at all when it ends first.
boost::asio::awaitable<CommandOutput> run_ssh_command_with_input(
    const SshSession& session, std::string command, std::optional<std::string> stdin_bytes,
    std::optional<std::chrono::steady_clock::duration> time_limit = command_time_limit,
    std::optional<std::string> hold_input_until = std::nullopt);
// Stdout of a command that must exit 0.
boost::asio::awaitable<std::string> run_ssh_command(const SshSession& session, std::string command);
// Streams `data` into the command's stdin; its stderr is logged under "remote-stderr". Fails
// once `stall_limit` passes without progress. With `hold_input_until`, `data` goes only once
// stdout holds that text; a command that ends first gets none, and its exit status is left to
// the caller: the answer is the stdout kept (up to command_output_limit), else empty.
boost::asio::awaitable<std::string> upload_file_over_ssh(const SshSession& session, std::string command,
                                                         std::string data,
                                                         std::chrono::seconds stall_limit = upload_stall_limit,
                                                         std::optional<std::string> hold_input_until = std::nullopt);
// A channel from the remote host to host:port.
boost::asio::awaitable<ChannelStream> open_ssh_direct_tcpip(const SshSession& session, std::string host,
                                                            std::uint16_t port);

}  // namespace kestovarn::ssh
