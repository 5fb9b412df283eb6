#include "daemon/status.hpp"

#include <functional>

#include "common/or_null.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/user_account.hpp"
#include "common/version.hpp"
#include "config/identity.hpp"
#include "config/paths.hpp"
#include "common/async.hpp"
#include "daemon/dependencies.hpp"
#include "daemon/routes.hpp"
#include "proxy/status.hpp"

namespace kestovarn::daemon {
namespace {

using nlohmann::json;

using common::or_null;

// What the build copies out of the configuration under its read lock.
struct ConfigCopy {
    std::optional<std::string> node_id, node_name;
    json profiles = json::array(), peers = json::array();
    std::optional<config::TokenMetadata> token_metadata;
    config::ConfigFile probe_part;  // only [daemon] control_endpoint is read by the probes
};

json jobs_summary(const json& jobs) {
    std::uint64_t queued = 0, running = 0, healthy = 0, failed = 0;
    for (const auto& job : jobs) {
        const auto state = job.value("state", std::string());
        if (state == "queued") ++queued;
        else if (state == "running" || state == "waiting_retry") ++running;
        else if (state == "healthy") ++healthy;
        else if (state == "failed") ++failed;
    }
    return {{"failed", failed}, {"healthy", healthy}, {"queued", queued}, {"running", running}, {"total", jobs.size()}};
}

json update_state_of(const json& daemon_state, const json& jobs) {
    if (daemon_state.is_object() && daemon_state.contains("update")) return daemon_state["update"];
    json state = "idle";
    if (daemon_state.is_object() && daemon_state.contains("update_state")) state = daemon_state["update_state"];
    json last_job = nullptr;
    std::uint64_t newest = 0;
    for (const auto& job : jobs) {
        if (job.value("kind", std::string()) != "self_update") continue;
        const auto updated = job.value("updated_at_unix", std::uint64_t{0});
        if (last_job.is_null() || updated >= newest) {
            newest = updated;
            last_job = job;
        }
    }
    return {{"last_job", last_job}, {"state", state}};
}

}  // namespace

common::QuicPlatformProfile quic_platform_profile(const common::QuicTransportOptions& options) {
    common::QuicTransportOptions effective;
    try {
        effective = common::validate_quic_transport_options(options);
    } catch (const std::exception&) {
        effective = common::QuicTransportOptions{};
    }
    return {std::string(common::build_os),
            std::string(common::build_arch),
            std::string(proxy::quic_udp_runtime_label),
            std::nullopt,
            std::string(proxy::quic_udp_gso_source_label),
            std::string(proxy::quic_packetization_label),
            effective};
}

json token_metadata_value(const config::TokenMetadata& metadata) {
    return json::parse(config::token_metadata_to_json(metadata));
}

std::string os_user_name() { return common::login_name("unknown-user"); }

std::string service_instance_id(const std::optional<std::string>& node_id, const std::string& os_user,
                                const std::string& control) {
    return node_id.value_or("uninitialized-node") + "@" + os_user + ":" + control;
}

json file_fingerprint(const std::optional<Path>& path) {
    if (!path) return nullptr;
    const auto fp = config::sha256_file_fingerprint(*path);
    return or_null(fp);
}

namespace {

// What the status shows that other tasks hold, each copied under its lock, and the
// dependency probes, run on the blocking pool with no lock held.
struct StatusParts {
    json running = json::array();
    json routes, jobs = json::array(), peer_reports = json::object();
    ConfigCopy copy;
    json daemon_state, proxy_sessions = json::array(), peer_status, dependencies;
};

boost::asio::awaitable<StatusParts> gather_status_parts(const StatePtr& state) {
    StatusParts parts;
    {
        auto table = co_await state->profile_tasks_lock.lock();
        std::erase_if(state->profile_tasks, [](const auto& entry) { return entry.second.finished(); });
        for (const auto& [name, task] : state->profile_tasks) parts.running.push_back(name);
    }

    parts.routes = co_await collect_route_statuses(state);
    const auto job_records = co_await state->jobs->list();
    parts.jobs.get_ref<json::array_t&>().reserve(job_records.size());
    for (const auto& record : job_records) parts.jobs.push_back(record.serialize());

    {
        auto guard = co_await state->peer_reports_lock.lock();
        for (const auto& [node, report] : state->peer_reports) parts.peer_reports[node] = report;
    }

    {
        auto guard = co_await state->config_lock.lock_shared();
        const auto& config = state->config;
        parts.copy.node_id = config.identity.node_id;
        parts.copy.node_name = config.identity.node_name;
        for (const auto& [name, profile] : config.profiles) parts.copy.profiles.push_back(name);
        for (const auto& [alias, peer] : config.peers) parts.copy.peers.push_back(alias);
        parts.copy.token_metadata = config.daemon.token_metadata;
        parts.copy.probe_part.daemon.control_endpoint = config.daemon.control_endpoint;
    }

    parts.daemon_state = co_await daemon_state_snapshot(*state->daemon_store);
    const auto session_records = co_await list_proxy_sessions(*state->sessions);
    for (const auto& record : session_records) parts.proxy_sessions.push_back(proxy_session_status_json(record));
    parts.peer_status = co_await peer_status_lookup(*state->peers);

    json control_object = {{"control", control_display(*state)}, {"ok", true}};
    // The probe runs `systemctl --version`: on the blocking pool, no lock held.
    std::function<void()> probe = [&parts, part = parts.copy.probe_part, control_object] {
        parts.dependencies = probe_local_dependencies(part, control_object);
    };
    if (state->blocking) {
        auto pool = state->blocking->get_executor();
        co_await common::run_blocking(std::move(pool), std::move(probe));
    }
    else probe();

    co_return parts;
}

// The document from the parts and what the state holds that no other task changes.
json write_status_document(const NodeDaemonState& s, const StatusParts& parts) {
    const auto& [running, routes, jobs, peer_reports, copy, daemon_state, proxy_sessions, peer_status, dependencies] = parts;
    const auto os_user = os_user_name();
    json data_dir = nullptr;
    try {
        data_dir = common::utf8_lossy_path(config::resolve_data_dir());
    } catch (const std::exception&) {
    }
    const auto control = control_display(s);
    const bool token_set = s.token().has_value();

    const auto& quic = s.quic_options;
    const auto platform = quic_platform_profile(quic);
    json transport_decision = json::array();
    for (const auto& route : routes) {
        auto copied = [&](const char* key) {
            return route.is_object() && route.contains(key) ? route[key] : json(nullptr);
        };
        transport_decision.push_back({{"peer", copied("peer")}, {"route_id", copied("id")}, {"runtime", copied("runtime")}});
    }
    json token_metadata = copy.token_metadata ? token_metadata_value(*copy.token_metadata) : json(nullptr);
    json token_generation = copy.token_metadata ? json(copy.token_metadata->generation) : json(nullptr);

    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started);
    const auto listeners = running_listeners(s);

    json doc = {
        {"active_transports", s.transports->active_transports.load()},
        {"api_version", 1},
        {"arch", common::build_arch},
        {"auth",
         {{"control_token", token_set},
          {"tls_client_ca", s.tls_client_ca.has_value()},
          {"tls_client_ca_fingerprint", file_fingerprint(s.tls_client_ca)},
          {"tls_server_cert", s.tls_cert.has_value() && s.tls_key.has_value()},
          {"tls_server_cert_fingerprint", file_fingerprint(s.tls_cert)},
          {"token_generation", token_generation},
          {"token_metadata", token_metadata},
          {"transport_token", token_set}}},
        {"control", control},
        {"daemon",
         {{"api", daemon_api_version},
          {"endpoint", control},
          {"health", "healthy"},
          {"jobs_summary", jobs_summary(jobs)},
          {"privilege",
           {{"allowlisted_jobs",
             {"self_update", "remote_peer_update", "ensure_proxy_session", "apply_remote_settings", "route_lifecycle"}},
            {"arbitrary_shell", false}}},
          {"scope", "daemon"},
          {"update_state", update_state_of(daemon_state, jobs)},
          {"version", common::version}}},
        {"daemon_api", daemon_api_version},
        {"daemon_state", daemon_state},
        {"data_dir", data_dir},
        {"dependencies", dependencies},
        {"jobs", jobs},
        {"kind", "node"},
        {"linux_musl_sidecar", "embedded"},
        {"name", s.name},
        {"node_id", or_null(copy.node_id)},
        {"node_name", copy.node_name.value_or(s.name)},
        {"ok", true},
        {"os", common::build_os},
        {"os_user", os_user},
        {"peer_health", peer_status},
        {"peer_install", peer_status},
        {"peer_reports", peer_reports},
        {"peer_store", peer_status},
        {"peers", copy.peers},
        {"profiles", copy.profiles},
        {"proxy_sessions", proxy_sessions},
        {"quic_idle_timeout_secs", quic.idle_timeout_secs},
        {"quic_keep_alive_interval_secs", quic.keep_alive_interval_secs},
        {"quic_max_bidi_streams", quic.max_bidi_streams},
        {"quic_packetization", platform.packetization},
        {"quic_receive_window", quic.receive_window},
        {"quic_runtime", platform.to_json()},
        {"quic_stream_receive_window", quic.stream_receive_window},
        {"quic_transport", or_null(listeners.quic_transport, &config::SocketAddr::to_string)},
        {"quic_transport_options", quic.to_json()},
        {"quic_udp_gso", nullptr},
        {"quic_udp_gso_source", platform.udp_gso_source},
        {"quic_udp_runtime", platform.udp_runtime},
        {"report_to", s.report_to},
        {"route_autostart", s.route_autostart},
        {"route_store", common::utf8_lossy_path(s.routes_path)},
        {"routes", routes},
        {"running", running},
        {"service_instance_id", service_instance_id(copy.node_id, os_user, control)},
        {"tls_transport", or_null(listeners.tls_transport, &config::SocketAddr::to_string)},
        {"total_transports", s.transports->total_transports.load()},
        {"transport", or_null(listeners.transport, &config::SocketAddr::to_string)},
        {"transport_decision", transport_decision},
        {"uptime_secs", static_cast<std::uint64_t>(uptime.count() < 0 ? 0 : uptime.count())},
        {"version", common::version},
    };
    // The routes and sessions carry the proxy URLs as given; the status never shows a password.
    return common::redact_proxy_urls(doc);
}

}  // namespace

boost::asio::awaitable<json> build_node_status(StatePtr state) {
    const auto parts = co_await gather_status_parts(state);
    co_return write_status_document(*state, parts);
}

}  // namespace kestovarn::daemon
