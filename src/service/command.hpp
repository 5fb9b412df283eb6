// The service command: print, ensure, install, uninstall, start, stop or status of the
// local daemon's systemd unit, from one set of resolved options. A system-scope install
// asked to elevate runs the install worker through sudo and reads back its event log.
// Also the worker itself: install, then wait until the daemon answers healthy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/document.hpp"
#include "service/options.hpp"

namespace kestovarn::service {

using namespace std::chrono_literals;

constexpr auto worker_health_deadline = 90s;
constexpr auto worker_probe_limit = 5s;
constexpr auto worker_probe_pause = 500ms;

// "access is denied", "permission denied", "privilege" or "elevation" in any case.
bool is_permission_failure(std::string_view text);

// Runs `action` on the install target `config` selects. The service work blocks: callers
// give it a thread of the blocking pool's kind or accept the wait.
boost::asio::awaitable<void> run_service_command(ServiceArgs args, const config::ConfigFile& config);

struct InstallWorkerArgs {
    ServiceScope scope = ServiceScope::system;
    bool json = false;
    std::filesystem::path install_log;
    bool no_copy = false;
};

// Polls the default control endpoint with "status" until an answer has ok true, at most 90 s.
boost::asio::awaitable<void> wait_for_daemon_health(std::optional<std::string> token);

boost::asio::awaitable<void> run_install_worker(config::ConfigFile config, InstallWorkerArgs args);

}  // namespace kestovarn::service
