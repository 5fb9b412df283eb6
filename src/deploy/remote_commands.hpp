// The command lines that drive a node installed on a remote Unix host: the remote node's
// own control client (`node control`) and the maintenance scripts of the helper instance
// (status, stop, logs, clean, doctor) with the nohup supervisor's status and stop
// snippets. Pure text builders; nothing here connects or runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/socket_addr.hpp"

namespace kestovarn::deploy {

inline constexpr std::size_t host_logs_max_lines = 5000;  // lines

// The helper files of the instance whose remote TCP port is `port`, each "$HOME/..." in
// double quotes, so that the remote shell expands $HOME and keeps the name one word.
struct HelperFiles {
    std::string pidfile;     // the supervisor's pid
    std::string childfile;   // the supervised node daemon's pid
    std::string logfile;
    std::string scriptfile;  // the supervisor script
};
HelperFiles helper_files(std::uint16_t port);

// "set -eu; {bin} node control --endpoint tcp://{control}[ --token {token}] {command}";
// `command` is inserted verbatim (the caller quotes what it carries).
std::string node_control_command_line(std::string_view executable, const config::SocketAddr& control,
                                      const std::optional<std::string>& token, std::string_view command);
// The same with "send {request}", the request's compact JSON (sorted keys) as one word.
std::string node_control_send_command_line(std::string_view executable, const config::SocketAddr& control,
                                           const std::optional<std::string>& token, const nlohmann::json& request);

// Stops the supervisor first (its trap ends the daemon it runs), then any daemon left.
std::string nohup_stop_snippet(const config::SocketAddr& tcp);
std::string nohup_status_snippet(const config::SocketAddr& tcp);

std::string host_status_command(std::string_view executable, const config::SocketAddr& tcp);
std::string host_stop_command(const config::SocketAddr& tcp);
// `lines` is clamped to 1..5000.
std::string host_logs_command(const config::SocketAddr& tcp, std::size_t lines);
std::string host_clean_command(std::string_view executable, const config::SocketAddr& tcp);
std::string host_doctor_command(std::string_view executable, const config::SocketAddr& tcp);

}  // namespace kestovarn::deploy
