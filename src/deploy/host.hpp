// The `host` command: manages this program's helper node on one remote host over SSH. It
// runs the maintenance scripts (status, stop, restart, logs, clean, doctor), relays node
// control requests through the remote program's own control client, runs a shell script
// read from standard input, and installs the node and records it as a peer (`start`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "deploy/install_args.hpp"

namespace kestovarn::deploy {

inline constexpr std::string_view default_host_exec_label = "host exec";
inline constexpr std::uint64_t default_host_exec_timeout_secs = 30;  // seconds

namespace host {
struct Status {};
// A `node control` subcommand text ("status", "descriptor", "connect 'p'", ...).
struct NodeControl {
    std::string command;
};
// A node control request sent with `node control send`.
struct NodeSend {
    nlohmann::json request;
};
struct Exec {
    bool stdin_ = false;
    std::string label = std::string(default_host_exec_label);
    std::uint64_t timeout_secs = default_host_exec_timeout_secs;
    bool json = false;
};
struct Start {};
struct Stop {};
struct Restart {};
struct Logs {
    std::size_t lines = 80;
};
struct Clean {};
struct Doctor {};
}  // namespace host

using HostSubcommand = std::variant<host::Status, host::NodeControl, host::NodeSend, host::Exec, host::Start,
                                    host::Stop, host::Restart, host::Logs, host::Clean, host::Doctor>;

struct HostArgs {
    InstallRemoteArgs options;  // the host options; persist defaults to auto
    HostSubcommand command;
};

// The node control text of `host node-connect`/`node-disconnect`: the word and the quoted profile.
std::string node_profile_command(std::string_view word, std::string_view profile);

nlohmann::json host_result_object(const std::string& target, const std::string& label,
                                  std::optional<std::int32_t> exit_code, const std::string& stdout_text,
                                  const std::string& stderr_text, std::uint64_t duration_ms, bool timed_out);

// A change to config.toml, and what applies one to the file as it is now (returning the
// document written).
using ConfigChange = std::function<void(config::ConfigFile&)>;
using UpdateConfig = std::function<config::ConfigFile(const ConfigChange&)>;

// `host node-*` without printing: sends `request` through the remote `node control send`
// (the remote reads its own token) and returns what it answered.
boost::asio::awaitable<std::string> remote_node_send(config::ConfigFile config, InstallRemoteArgs options,
                                                     nlohmann::json request);

// Prints to standard output as the subcommand asks; `update` changes config.toml (start).
boost::asio::awaitable<void> run_host_command(config::ConfigFile config, HostArgs args, UpdateConfig update);

}  // namespace kestovarn::deploy
