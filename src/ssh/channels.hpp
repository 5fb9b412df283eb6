// The channel operations every remote task goes through: a live exec channel, a command
// run to its end (with optional stdin), an upload into a command's stdin, and
// direct-tcpip channels. Each opens its own channel on the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ssh/session.hpp"

namespace kestovarn::ssh {

struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::uint32_t exit_status = 0;  // 0 when the server reported none
};

// The command's stdin and stdout as one duplex stream.
boost::asio::awaitable<ChannelStream> open_ssh_command_channel(const SshSession& session, std::string command);
// Runs to the end; a non-zero exit status is not an error here.
boost::asio::awaitable<CommandOutput> run_ssh_command_with_input(const SshSession& session, std::string command,
                                                                 std::optional<std::string> stdin_bytes);
// Stdout of a command that must exit 0.
boost::asio::awaitable<std::string> run_ssh_command(const SshSession& session, std::string command);
// Streams `data` into the command's stdin; its stderr is logged under "remote-stderr".
boost::asio::awaitable<void> upload_file_over_ssh(const SshSession& session, std::string command, std::string data);
// A channel from the remote host to host:port.
boost::asio::awaitable<ChannelStream> open_ssh_direct_tcpip(const SshSession& session, std::string host,
                                                            std::uint16_t port);

}  // namespace kestovarn::ssh
