#include "daemon/commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/or_null.hpp"
#include "config/identity.hpp"
#include "daemon/profiles.hpp"
#include "daemon/protocol.hpp"
#include "daemon/status.hpp"

namespace kestovarn::daemon {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

bool is_current_daemon_id(const std::string& id) { return id == "current" || id == "local" || id == "self"; }

using common::or_null;

asio::awaitable<std::string> status_command(StatePtr state, NodeRequest) {
    auto status = co_await build_node_status(state);
    co_return with_api_version(std::move(status));
}

asio::awaitable<std::string> descriptor_command(StatePtr state, NodeRequest) {
    auto descriptor = co_await build_node_descriptor(state);
    co_return with_api_version(std::move(descriptor));
}

asio::awaitable<std::string> links_command(StatePtr state, NodeRequest) {
    auto status = co_await build_node_status(state);
    json reply = {{"ok", true}, {"name", state->name}};
    for (const char* key : {"transport", "active_transports", "total_transports", "running", "routes", "peer_reports"})
        reply[key] = status.contains(key) ? status[key] : json(nullptr);
    co_return with_api_version(std::move(reply));
}

asio::awaitable<std::string> shutdown_command(StatePtr state, NodeRequest) {
    co_return co_await shutdown_node_daemon(state);
}

asio::awaitable<std::string> nodes_command(StatePtr state, NodeRequest) {
    json instances = json::array();
    {
        auto table = co_await state->profile_tasks_lock.lock();
        for (const auto& [name, task] : state->profile_tasks) instances.push_back(profile_instance_status(name, task));
    }
    json current = {
        {"id", "current"},
        {"name", state->name},
        {"scope", "current"},
        {"state", "running"},
        {"managed_by", "current-daemon"},
        {"control_endpoint", control_display(*state)},
        {"transport", or_null(state->transport_listen, &config::SocketAddr::to_string)},
        {"tls_transport", or_null(state->tls_transport_listen, &config::SocketAddr::to_string)},
        {"quic_transport", or_null(state->quic_transport_listen, &config::SocketAddr::to_string)},
        {"pid", static_cast<std::int64_t>(::getpid())},
        {"capabilities", {"route_intent", "route_readiness", "peer_ensure", "peer_update", "jobs", "profile_instances"}},
    };
    co_return with_api_version({{"ok", true},
                                {"kind", "nodes"},
                                {"broker_api", "v0.2"},
                                {"nodes", json::array({current})},
                                {"profile_instances", instances}});
}

asio::awaitable<std::string> node_ensure_command(StatePtr state, NodeRequest request) {
    const auto scope = request.node_scope.value_or("user");
    co_return with_api_version({{"ok", true},
                                {"kind", "node_ensure"},
                                {"broker_api", "v0.2"},
                                {"changed", false},
                                {"requested_scope", scope},
                                {"node",
                                 {{"id", "current"},
                                  {"name", state->name},
                                  {"scope", "current"},
                                  {"state", scope == "session" ? "session-ready" : "running"},
                                  {"control_endpoint", control_display(*state)}}},
                                {"next_action", "reuse_current_daemon"}});
}

asio::awaitable<std::string> node_start_command(StatePtr, NodeRequest request) {
    const auto& id = *request.id;
    if (is_current_daemon_id(id))
        co_return with_api_version({{"ok", true},
                                    {"kind", "node_start"},
                                    {"changed", false},
                                    {"id", id},
                                    {"status", "running"},
                                    {"message", "current node daemon is already running"}});
    co_return with_api_version({{"ok", false},
                                {"kind", "node_start"},
                                {"code", "unknown_node"},
                                {"id", id},
                                {"status", "unavailable"},
                                {"next_action", "node_ensure"},
                                {"message", "this broker only manages the current daemon in v0.2 preview"}});
}

asio::awaitable<std::string> node_stop_command(StatePtr state, NodeRequest request) {
    if (is_current_daemon_id(*request.id)) co_return co_await shutdown_node_daemon(state);
    co_return with_api_version(
        {{"ok", false}, {"kind", "node_stop"}, {"code", "unknown_node"}, {"id", *request.id}, {"next_action", "nodes"}});
}

asio::awaitable<std::string> node_restart_command(StatePtr, NodeRequest request) {
    if (is_current_daemon_id(*request.id))
        co_return with_api_version({{"ok", false},
                                    {"kind", "node_restart"},
                                    {"code", "requires_supervisor"},
                                    {"id", *request.id},
                                    {"next_action", "daemon_restart_or_reinstall"},
                                    {"message", "current daemon cannot restart itself without an external broker supervisor"}});
    co_return with_api_version({{"ok", false},
                                {"kind", "node_restart"},
                                {"code", "unknown_node"},
                                {"id", *request.id},
                                {"next_action", "nodes"}});
}

asio::awaitable<std::string> connect_command(StatePtr state, NodeRequest request) {
    const auto name = *request.profile;
    auto table = co_await state->profile_tasks_lock.lock();
    std::erase_if(state->profile_tasks, [](const auto& entry) { return entry.second.finished(); });
    if (state->profile_tasks.contains(name)) co_return message_response(fmt::format("profile {} is already running", name));
    records::ProxyArgs args;
    {
        auto config = co_await state->config_lock.lock_shared();
        args = resolve_profile_args(state->config, name);
    }
    state->profile_tasks[name] = TaskHandle::spawn(state->executor, run_profile_instance(std::move(args), name),
                                                   [](std::exception_ptr) {});
    co_return message_response(fmt::format("profile {} started", name));
}

asio::awaitable<std::string> disconnect_command(StatePtr state, NodeRequest request) {
    const auto& name = *request.profile;
    auto table = co_await state->profile_tasks_lock.lock();
    const auto found = state->profile_tasks.find(name);
    if (found == state->profile_tasks.end()) throw common::Error(fmt::format("profile {} is not running", name));
    found->second.abort();
    state->profile_tasks.erase(found);
    co_return message_response(fmt::format("profile {} stopped", name));
}

asio::awaitable<std::string> token_rotate_command(StatePtr state, NodeRequest) {
    std::string token;
    json metadata = nullptr;
    // Until the file holds the new token the daemon keeps accepting the old one.
    const auto written = co_await update_daemon_config(state, [&](config::ConfigFile& file) {
        // The rotation follows the token this daemon runs on when the file has none, and
        // the metadata it runs with (completed at start) when the file has no metadata.
        if (!file.daemon.token) {
            file.daemon.token = state->config.daemon.token;
            file.daemon.token_metadata = state->config.daemon.token_metadata;
        }
        if (!file.daemon.token_metadata) file.daemon.token_metadata = state->config.daemon.token_metadata;
        token = config::rotate_daemon_token(file.daemon);
    });
    if (written.daemon.token_metadata) metadata = token_metadata_value(*written.daemon.token_metadata);
    {
        std::unique_lock lock(state->control_token_lock);
        state->control_token = token;
    }
    co_return with_api_version({{"ok", true},
                                {"message", "daemon token rotated"},
                                {"token", token},
                                {"token_metadata", metadata},
                                {"next_action", "update clients or rerun node control after local config reload"}});
}

asio::awaitable<std::string> report_command(StatePtr state, NodeRequest request) {
    const auto node = request.node.value_or("unknown");
    {
        auto guard = co_await state->peer_reports_lock.lock();
        state->peer_reports[node] = request.status.value_or(json(nullptr));
    }
    co_return message_response("report accepted from " + node);
}

constexpr HandlerRow rows[] = {
    {"status", status_command},
    {"descriptor", descriptor_command},
    {"links", links_command},
    {"shutdown", shutdown_command},
    {"nodes", nodes_command},
    {"node_ensure", node_ensure_command},
    {"node_start", node_start_command},
    {"node_stop", node_stop_command},
    {"node_restart", node_restart_command},
    {"connect", connect_command},
    {"disconnect", disconnect_command},
    {"token_rotate", token_rotate_command},
    {"report", report_command},
};

}  // namespace

std::span<const HandlerRow> node_command_rows() { return rows; }

}  // namespace kestovarn::daemon
