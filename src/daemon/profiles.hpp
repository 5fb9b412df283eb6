// Profile instances (a named profile of config.toml run as a local proxy inside the
// daemon), their table and status entries, and the shutdown of the whole daemon.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/state.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::daemon {

// The instance task: the controller until it ends; an error is logged.
boost::asio::awaitable<void> run_profile_instance(records::ProxyArgs args, std::string profile);

// id "profile:{name}", kind, managed_by, name, scope, state "running" or "stopped".
nlohmann::json profile_instance_status(const std::string& name, const TaskHandle& task);

// The profile's settings: the proxy defaults with [defaults] and the profile applied.
// Throws "profile {} not found in {}" or the settings error. The caller holds the config lock.
records::ProxyArgs resolve_profile_args(const config::ConfigFile& config, const std::string& profile);

// Sets the flag, wakes the waiters, aborts every profile instance (and route), wakes
// again; returns the record reply "node shutdown requested".
boost::asio::awaitable<std::string> shutdown_node_daemon(StatePtr state);

}  // namespace kestovarn::daemon
