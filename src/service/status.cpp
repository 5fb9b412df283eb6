#include "service/status.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/or_null.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "common/version.hpp"
#include "config/identity.hpp"
#include "control/client.hpp"
#include "daemon/protocol.hpp"
#include "service/health.hpp"
#include "service/provider.hpp"
#include "service/report.hpp"

namespace kestovarn::service {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using common::or_null;
std::string text(const std::filesystem::path& p) { return common::utf8_lossy(p.native()); }

}  // namespace

asio::awaitable<json> daemon_status_request(const std::string& endpoint_text, const std::optional<std::string>& token) {
    control::ControlEndpoint endpoint;
    try {
        endpoint = control::parse_control_endpoint(endpoint_text);
    } catch (const std::exception& e) {
        co_return json{{"reachable", false}, {"error", e.what()}};
    }
    daemon::NodeRequest request;
    request.cmd = "status";
    request.auth_token = token;
    std::string line;
    try {
        line = request.to_json_line();
    } catch (const std::exception& e) {
        co_return json{{"reachable", false}, {"error", e.what()}};
    }
    auto result = co_await common::outcome_within(control::send_control_request(std::move(endpoint), std::move(line)),
                                                  daemon_status_timeout);
    if (!result) co_return json{{"reachable", false}, {"error", "daemon status request timed out after 2 seconds"}};
    if (result->error) co_return json{{"reachable", false}, {"error", common::error_chain(result->error).front()}};
    const auto& answer = *result->value;
    try {
        auto reply = json::parse(answer);
        if (reply.is_object()) {
            if (auto it = reply.find("auth"); it != reply.end() && it->is_object()) it->erase("token");
        }
        co_return json{{"reachable", true}, {"status", std::move(reply)}};
    } catch (const json::parse_error& e) {
        co_return json{{"reachable", true}, {"error", std::string("daemon status was not JSON: ") + e.what()}};
    }
}

asio::awaitable<json> collect_service_status(const LocalServiceOptions& o) {
    auto daemon = co_await daemon_status_request(o.control_endpoint, o.token);
    auto health = co_await collect_service_health(o);
    auto platform_status = provider_capability_report(o.system_scope);
    const bool reachable = daemon.value("reachable", json()) == true;
    const bool provider_ok = platform_status.is_object() && platform_status.value("ok", json()) == true;
    const char* state = reachable ? (provider_ok ? "running_with_persistent_manager" : "running_without_persistent_manager")
                        : provider_ok ? "persistent_manager_registered_but_daemon_unreachable"
                                      : "unavailable";
    const char* next = reachable ? "reuse_default_daemon"
                       : provider_ok ? "start_or_repair_persistent_service"
                                     : "install_persistent_service_or_start_session_daemon";
    const auto target = local_service_target(o);
    const auto provider = o.system_scope ? "systemd_system" : "systemd_user";
    ManagerStatusInputs manager_in{provider,
                                   std::string(deploy::as_str(target.service_manager)),
                                   target.is_remote_peer ? "remote_peer" : "local_daemon",
                                   std::string(service_name),
                                   o.selection.requested_scope,
                                   o.system_scope,
                                   o.selection.selected_reason,
                                   o.selection.next_action,
                                   o.selection.fallback_chain,
                                   provider_ok,
                                   reachable};
    const auto default_endpoint = config::default_control_endpoint();
    const bool requires_elevation = o.system_scope && !check_unix_service_privilege();
    ServiceBrokerInputs broker_in;
    broker_in.configured_endpoint = o.control_endpoint;
    broker_in.default_endpoint = default_endpoint;
    broker_in.probes = o.selection.probe_chain;
    broker_in.system_scope = o.system_scope;
    broker_in.daemon_reachable = reachable;
    broker_in.persistent_installed_or_registered = provider_ok;
    broker_in.system_scope_without_privilege = requires_elevation;
    broker_in.privileged = check_unix_service_privilege();

    json report = json::object();
    report["ok"] = reachable || provider_ok;
    report["kind"] = "service_status";
    report["state"] = state;
    report["version"] = common::version;
    report["user"] = common::login_name("unknown");
    report["resolution"] = install_scope_selection_json(o.selection);
    report["selected_control"] = selected_control_status(o.control_endpoint, default_endpoint, reachable);
    report["candidates"] = control_endpoint_candidates(o.selection.probe_chain, o.system_scope, o.control_endpoint,
                                                       target.binary_path);
    report["broker"] = service_broker_report(broker_in);
    report["requires_elevation"] = requires_elevation;
    report["next_action"] = next;
    report["scope"] = o.system_scope ? "system" : "user";
    report["requested_scope"] = as_str(o.requested_scope);
    report["paths"] = {{"config", text(o.config_path)},
                       {"route_store", text(o.routes_path)},
                       {"source_exe", text(o.source_executable)},
                       {"installed_exe", text(o.installed_binary)},
                       {"copy_exe", o.copy_binary}};
    report["control"] = {
        {"endpoint", o.control_endpoint},
        {"transport",
         {{"plain_tcp", or_null(o.transport, &config::SocketAddr::to_string)}, {"tls_tcp", or_null(o.tls_transport, &config::SocketAddr::to_string)},
          {"quic", or_null(o.quic_transport, &config::SocketAddr::to_string)}}},
        {"auth",
         {{"token", o.token.has_value()}, {"tls_cert", o.tls_cert.has_value()}, {"tls_key", o.tls_key.has_value()},
          {"tls_client_ca", o.tls_client_ca.has_value()}}},
        {"report_to", o.report_to}};
    report["health"] = std::move(health);
    report["daemon"] = std::move(daemon);
    report["manager"] = default_daemon_endpoint_status(manager_in);
    report["platform"] = {{"service_name", service_name}, {"status", std::move(platform_status)}};
    co_return report;
}

}  // namespace kestovarn::service
