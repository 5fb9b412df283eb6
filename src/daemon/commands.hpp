// The control commands about the daemon itself: status, descriptor, links, shutdown,
// nodes, the node-broker commands, profile instances (connect, disconnect), token
// rotation and the report of another node; and the node descriptor they describe it with.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/state.hpp"

namespace kestovarn::daemon {

// The daemon's self-description. Throws "path contains invalid UTF-8 characters" for a
// data directory or routes path that is not UTF-8.
boost::asio::awaitable<nlohmann::json> build_node_descriptor(StatePtr state);

// The handler rows of this area: the node and daemon commands, the job commands.
std::span<const HandlerRow> node_command_rows();
std::span<const HandlerRow> job_command_rows();

}  // namespace kestovarn::daemon
