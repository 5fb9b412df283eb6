// Remote node installation: connect, probe the remote defaults, write the remote node's
// files, place the program, install and start its service through the lifecycle
// workflow, and wait until the new node answers its descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "deploy/defaults.hpp"
#include "deploy/install_args.hpp"
#include "deploy/lifecycle.hpp"
#include "deploy/service_plan.hpp"

namespace kestovarn::deploy {

using namespace std::chrono_literals;

inline constexpr auto readiness_deadline = 12s;        // of failed descriptor attempts
inline constexpr auto readiness_pause = 500ms;         // between attempts

struct InstalledRemoteNode {
    std::string target;
    std::optional<std::string> node_id, node_name;
    std::string remote_path;
    std::string manager_name;
    std::optional<nlohmann::json> workflow_status;
    config::SocketAddr transport, control;
    std::optional<config::SocketAddr> tls_transport, quic_transport;
    std::optional<std::string> token;
    std::optional<nlohmann::json> descriptor;
};

// The lifecycle target of the remote helper service.
LifecycleTarget remote_install_defaults(const std::string& target, const std::string& remote_path,
                                        const InstallRemoteArgs& args, ServiceManager manager);

// The closing line after the workflow, by persistence ("{}" the target).
std::string_view install_closing_line(PersistMode persist);

struct InstallTimings {
    std::chrono::seconds workflow_limit = remote_install_workflow_limit;
    std::chrono::milliseconds readiness = readiness_deadline;
};

boost::asio::awaitable<InstalledRemoteNode> install_remote_node(InstallRemoteArgs args, InstallTimings timings = {});

}  // namespace kestovarn::deploy
