#include "common/endpoint.hpp"
#include "common/redact.hpp"
#include "common/or_null.hpp"
#include "common/version.hpp"
#include "config/endpoint.hpp"
#include "native/quic_status.hpp"

#include <algorithm>

#include "native/ssh_handle.hpp"
#include "native/quic_runtime.hpp"
#include "proxy/entry.hpp"
#include "proxy/tunnel.hpp"

namespace kestovarn::native {

using nlohmann::json;

namespace {

constexpr std::string_view udp_runtime_text = "ngtcp2-0.12-asio-udp";
constexpr std::string_view udp_gso_source_text =
    "unknown: the ngtcp2 0.12 endpoint interface (with GnuTLS) does not expose the effective UDP GSO capability";
constexpr std::string_view packetization_text = "ngtcp2-managed packetization over one UDP socket per endpoint";
constexpr std::string_view max_datagram_source =
    "unavailable: the ngtcp2 0.12 endpoint interface is not exposed through kestovarn status";
constexpr std::string_view packet_loss_source =
    "unavailable: ngtcp2 0.12 connection loss counters are not exposed through kestovarn status";
constexpr std::string_view congestion_source =
    "unavailable: ngtcp2 0.12 congestion counters are not exposed through kestovarn status";
constexpr std::string_view congestion_evidence =
    "ngtcp2 0.12 congestion counters are not exposed through the current status surface";
constexpr std::string_view no_route = "no active QUIC-native route";
constexpr std::uint64_t keepalive_interval_secs = 15;
constexpr std::uint64_t keepalive_timeout_secs = 45;
constexpr std::uint64_t first_byte_timeout_secs = 15;

using common::or_null;

json udp_object(const common::QuicPlatformProfile& p) {
    return json{{"runtime", p.udp_runtime},
                {"gso", or_null(p.udp_gso)},
                {"gso_source", p.udp_gso_source},
                {"packetization", p.packetization},
                {"max_datagram_size", nullptr},
                {"max_datagram_size_source", max_datagram_source},
                {"packet_loss", nullptr},
                {"packet_loss_source", packet_loss_source},
                {"congestion_signal", nullptr},
                {"congestion_signal_source", congestion_source}};
}

void put_settings(json& doc, const common::QuicTransportOptions& o, json stream_open_timeout) {
    doc["read_buffer_size"] = quic_copy_buffer_size;
    doc["quic_copy_buffer_size"] = quic_copy_buffer_size;
    doc["quic_stream_open_timeout_secs"] = std::move(stream_open_timeout);
    doc["quic_first_byte_timeout_secs"] = first_byte_timeout_secs;
    doc["quic_backpressure_timeout_secs"] = quic_backpressure_timeout_secs;
    doc["write_batch_limit"] = write_batch_limit;
    doc["frame_channel_capacity"] = frame_channel_capacity;
    doc["quic_receive_window"] = o.receive_window;
    doc["quic_stream_receive_window"] = o.stream_receive_window;
    doc["quic_max_bidi_streams"] = o.max_bidi_streams;
    doc["quic_keep_alive_interval_secs"] = o.keep_alive_interval_secs;
    doc["quic_idle_timeout_secs"] = o.idle_timeout_secs;
}

void put_runtime(json& doc, const common::QuicPlatformProfile& p) {
    doc["quic_runtime"] = p.to_json();
    doc["quic_udp_runtime"] = p.udp_runtime;
    doc["quic_udp_gso"] = nullptr;
    doc["quic_udp_gso_source"] = p.udp_gso_source;
    doc["quic_packetization"] = p.packetization;
}

struct PoolDescription {
    std::uint64_t size;
    std::string policy;
    std::optional<std::string> hint;
    std::string mode;
    std::string reason;
};

std::optional<std::string> effective_hint(const records::ProxyArgs& a) {
    if (a.workload_hint) {
        switch (*a.workload_hint) {
            case config::WorkloadHint::Large: return "large";
            case config::WorkloadHint::Concurrent: return "concurrent";
            case config::WorkloadHint::Mixed: return "mixed";
        }
    }
    if (a.tcp_target) return "large";
    if (a.transport_pool_size >= 2) return "concurrent";
    return std::nullopt;
}

PoolDescription describe_pool(const records::ProxyArgs& a) {
    return {std::max<std::uint64_t>(a.transport_pool_size, 1), a.pool_policy.value_or("explicit"), effective_hint(a),
            a.transport_pool_size < 2 ? "single-connection" : "workload-aware-pool", quic_pool_policy_reason(a)};
}

json signals_object(const QuicNativeStatusSnapshot& s) {
    const auto D = s.control_degraded;
    const auto B = s.quic_backpressure_timeouts, CF = s.quic_copy_failures, CS = s.copy_duration.samples,
               HF = s.quic_header_write_failures, SF = s.quic_stream_open_failures, SS = s.stream_open.samples;
    std::string next = D ? "control_stream"
                       : B > 0 ? "slow_consumers"
                       : (CF > 0 || CS > 0) ? "application_copy"
                       : (HF > 0 || SF > 0) ? "window_sizing"
                                            : "udp_path_or_congestion";
    auto signal = [](bool suspected, std::string_view evidence) {
        return json{{"suspected", suspected}, {"evidence", evidence}};
    };
    return json{
        {"next_bottleneck", next},
        {"window_sizing", signal(HF > 0 || SF > 0, (HF > 0 || SF > 0) ? "stream or header opens are failing"
                                                  : SS > 0 ? "stream opens are currently healthy"
                                                           : "no successful QUIC stream opens recorded")},
        {"udp_path", signal(!s.platform_profile.udp_gso, s.platform_profile.udp_gso_source)},
        {"application_copy", signal(CF > 0 || CS > 0, CF > 0   ? "copy failures were recorded"
                                                      : CS > 0 ? "copy duration samples are present"
                                                               : "no copy samples recorded")},
        {"slow_consumers",
         signal(B > 0, B > 0 ? "backpressure timeouts were recorded" : "no backpressure timeouts recorded")},
        {"congestion", signal(false, congestion_evidence)}};
}

}  // namespace

common::QuicPlatformProfile quic_platform_profile(const common::QuicTransportOptions& options) {
    common::QuicPlatformProfile p;
    p.platform_os = std::string(common::build_os);
    p.platform_arch = std::string(common::build_arch);
    p.udp_runtime = std::string(udp_runtime_text);
    p.udp_gso_source = std::string(udp_gso_source_text);
    p.packetization = std::string(packetization_text);
    try {
        p.transport_options = common::validate_quic_transport_options(options);
    } catch (const std::exception&) {
        p.transport_options = common::QuicTransportOptions{};
    }
    return p;
}

std::uint64_t worker_load_score(const QuicNativeWorker& w) {
    std::uint64_t score = saturating_mul(w.active_quic_flows.load(), 10000);
    score = saturating_add(score, saturating_mul(w.stream_open_failures.load(), 1000));
    score = saturating_add(score, saturating_mul(w.quic_backpressure_timeouts.load(), 2000));
    score = saturating_add(score, saturating_mul(w.quic_flow_resets.load(), 1500));
    score = saturating_add(score, std::min<std::uint64_t>(w.last_stream_open_latency_ms.load(), 5000));
    if (w.control_degraded.load()) score = saturating_add(score, 1000000);
    return score;
}

std::string quic_pool_policy_reason(const records::ProxyArgs& a) {
    if (a.transport_pool_reason) return *a.transport_pool_reason;
    const auto hint = effective_hint(a);
    if (a.tcp_target)
        return hint == "large" ? "fixed --tcp-target route keeps one QUIC connection unless explicitly configured"
                               : "QUIC-native route uses a single connection";
    if (hint == "large") return "single-flow route keeps one QUIC connection";
    if (hint == "mixed") return "mixed-workload proxy route uses a workload-aware QUIC connection pool";
    if (hint == "concurrent") return "multi-flow proxy route uses a workload-aware QUIC connection pool";
    return "QUIC-native route uses a single connection";
}

namespace {

json connection_object(const QuicNativeWorker& w) {
    const bool degraded = w.control_degraded.load();
    const auto opened = w.opened_quic_flows.load();
    const auto pongs = w.control_pongs_received.load();
    const auto latency = w.last_stream_open_latency_ms.load();
    json c = json::object();
    c["worker_id"] = w.worker_id;
    c["connected"] = !degraded;
    c["uptime_secs"] = elapsed_ms(w.created_at) / 1000;
    c["active_quic_flows"] = w.active_quic_flows.load();
    c["opened_quic_flows"] = opened;
    c["stream_open_failures"] = w.stream_open_failures.load();
    c["last_stream_open_latency_ms"] = opened > 0 ? json(latency) : json(nullptr);
    c["bytes_client_to_remote"] = w.bytes_client_to_remote.load();
    c["bytes_remote_to_client"] = w.bytes_remote_to_client.load();
    c["quic_flow_graceful_closes"] = w.quic_flow_graceful_closes.load();
    c["quic_flow_resets"] = w.quic_flow_resets.load();
    c["quic_backpressure_timeouts"] = w.quic_backpressure_timeouts.load();
    c["control_state"] = degraded ? "degraded" : "healthy";
    c["control_degraded"] = degraded;
    c["control_pings_sent"] = w.control_pings_sent.load();
    c["control_pongs_received"] = pongs;
    c["last_control_pong_latency_ms"] = pongs > 0 ? json(w.last_control_pong_latency_ms.load()) : json(nullptr);
    c["last_control_error"] = or_null(w.last_control_error.get());
    c["score_components"] = json{{"active_quic_flows", w.active_quic_flows.load()},
                                 {"stream_open_failures", w.stream_open_failures.load()},
                                 {"last_stream_open_latency_ms", latency},
                                 {"quic_backpressure_timeouts", w.quic_backpressure_timeouts.load()},
                                 {"quic_flow_resets", w.quic_flow_resets.load()},
                                 {"control_degraded", degraded}};
    c["selection_score"] = worker_load_score(w);
    return c;
}


}  // namespace

QuicNativeStatusSnapshot take_quic_native_snapshot(QuicNativeRuntime& rt) {
    QuicNativeStatusSnapshot s;
    for (const auto& w : rt.workers) s.connections.push_back(connection_object(*w));
    s.uptime_secs = elapsed_ms(rt.started_at) / 1000;
    s.platform_profile = quic_platform_profile(rt.args.quic_options());
    s.connected = !rt.shutdown_requested.load();
    s.control_degraded = rt.control_degraded.load();
    s.control_state = s.control_degraded ? "degraded" : "healthy";
    s.active_quic_connections = rt.workers.size();
    s.active_quic_flows = rt.active_quic_flows.load();
    s.quic_stream_open_failures = rt.quic_stream_open_failures.load();
    s.quic_header_write_failures = rt.quic_header_write_failures.load();
    s.quic_backpressure_timeouts = rt.quic_backpressure_timeouts.load();
    s.quic_flow_graceful_closes = rt.quic_flow_graceful_closes.load();
    s.quic_flow_resets = rt.quic_flow_resets.load();
    s.quic_copy_failures = rt.quic_copy_failures.load();
    s.active_tcp = rt.active_tcp.load();
    s.total_tcp = rt.total_tcp.load();
    s.tcp_open_successes = rt.tcp_open_successes.load();
    s.tcp_open_failures = rt.tcp_open_failures.load();
    s.bytes_client_to_remote = rt.bytes_client_to_remote.load();
    s.bytes_remote_to_client = rt.bytes_remote_to_client.load();
    s.control_pings_sent = rt.control_pings_sent.load();
    using proxy::LatencyStat;
    s.stream_open = LatencyStat::of(rt.quic_stream_open_samples.load(), rt.last_quic_stream_open_latency_ms.load(),
                                    rt.max_quic_stream_open_latency_ms.load());
    s.header_write = LatencyStat::of(rt.quic_header_write_samples.load(), rt.last_quic_header_write_latency_ms.load(),
                                     rt.max_quic_header_write_latency_ms.load());
    s.first_byte = LatencyStat::of(rt.quic_flow_first_byte_samples.load(), rt.last_quic_flow_first_byte_latency_ms.load(),
                                   rt.max_quic_flow_first_byte_latency_ms.load());
    const auto copies = rt.quic_copy_duration_samples.load();
    s.copy_duration = LatencyStat::of(copies, rt.last_quic_copy_duration_ms.load(), rt.max_quic_copy_duration_ms.load());
    s.copy_client_to_remote_bytes = LatencyStat::of(copies, rt.last_quic_copy_client_to_remote_bytes.load(),
                                                    rt.max_quic_copy_client_to_remote_bytes.load());
    s.copy_remote_to_client_bytes = LatencyStat::of(copies, rt.last_quic_copy_remote_to_client_bytes.load(),
                                                    rt.max_quic_copy_remote_to_client_bytes.load());
    s.tcp_open = LatencyStat::of(rt.tcp_open_attempts.load(), rt.last_tcp_open_latency_ms.load());
    s.control_pong = LatencyStat::of(rt.control_pongs_received.load(), rt.last_control_pong_latency_ms.load());
    s.last_control_error = rt.last_control_error.get();
    s.last_quic_flow_close_reason = rt.last_quic_flow_close_reason.get();
    s.last_error = rt.last_error.get();
    return s;
}

namespace {

// The pool of a route that has no running runtime.
PoolDescription disconnected_pool() { return {0, "disconnected", std::nullopt, "disconnected", std::string(no_route)}; }

QuicNativeStatusSnapshot disconnected_snapshot(const std::optional<std::string>& last_error) {
    QuicNativeStatusSnapshot s;
    s.control_state = "disconnected";
    s.control_degraded = true;
    s.last_control_error = last_error;
    s.last_error = last_error;
    s.platform_profile = quic_platform_profile({});
    return s;
}

json pool_object(const PoolDescription& pool, std::uint64_t active_connections) {
    return {{"size", pool.size},
            {"active_connections", active_connections},
            {"policy", pool.policy},
            {"workload_hint", or_null(pool.hint)},
            {"reason", pool.reason},
            {"mode", pool.mode},
            {"selection_policy", quic_selection_policy}};
}

// The bottleneck profile; without a running route it has no route, runtime or control
// figures, no latencies in `flow`, a `copy` object and the disconnected signals.
json profile_object(const QuicNativeStatusSnapshot& s, const PoolDescription& pool, const QuicNativeRuntime* running) {
    using proxy::put_latency;
    json flow = {{"stream_open_failures", s.quic_stream_open_failures},
                 {"header_write_failures", s.quic_header_write_failures},
                 {"copy_failures", s.quic_copy_failures},
                 {"backpressure_timeouts", s.quic_backpressure_timeouts},
                 {"graceful_closes", s.quic_flow_graceful_closes},
                 {"resets", s.quic_flow_resets}};
    const bool live = running != nullptr;
    auto key = [live](std::string_view k) { return live ? k : std::string_view{}; };
    put_latency(flow, s.stream_open, "stream_open_samples", key("last_stream_open_latency_ms"),
                key("max_stream_open_latency_ms"));
    put_latency(flow, s.header_write, "header_write_samples", key("last_header_write_latency_ms"),
                key("max_header_write_latency_ms"));
    put_latency(flow, s.first_byte, "first_byte_samples", key("last_first_byte_latency_ms"),
                key("max_first_byte_latency_ms"));
    put_latency(flow, s.copy_duration, "copy_duration_samples", key("last_copy_duration_ms"), key("max_copy_duration_ms"));
    put_latency(flow, s.copy_client_to_remote_bytes, {}, key("last_copy_client_to_remote_bytes"),
                key("max_copy_client_to_remote_bytes"));
    put_latency(flow, s.copy_remote_to_client_bytes, {}, key("last_copy_remote_to_client_bytes"),
                key("max_copy_remote_to_client_bytes"));

    json profile = {
        {"enabled", true},
        {"profile_scope", "quic-native-route-status"},
        {"connected", s.connected},
        {"mode", "native-per-flow"},
        {"pool", pool_object(pool, s.active_quic_connections)},
        {"transport", s.platform_profile.transport_options.to_json()},
        {"udp", udp_object(s.platform_profile)},
        {"connections", s.connections},
        {"flow", std::move(flow)},
    };
    if (!live) {
        profile["copy"] = {{"buffer_size", quic_copy_buffer_size},
                           {"duration_samples", s.copy_duration.samples},
                           {"failures", s.quic_copy_failures},
                           {"backpressure_timeouts", s.quic_backpressure_timeouts}};
        json signals = {{"next_bottleneck", "disconnected"}};
        for (const char* k : {"window_sizing", "udp_path", "application_copy", "slow_consumers", "congestion"})
            signals[k] = {{"suspected", false}, {"evidence", "no active QUIC route"}};
        profile["signals"] = std::move(signals);
        return profile;
    }
    profile["route_id"] = running->route_id;
    profile["active_connections"] = s.active_quic_connections;
    profile["active_flows"] = s.active_quic_flows;
    profile["runtime"] = s.platform_profile.to_json();
    profile["control"] = {{"state", s.control_state},
                          {"degraded", s.control_degraded},
                          {"pings_sent", s.control_pings_sent},
                          {"pongs_received", s.control_pong.samples},
                          {"last_pong_latency_ms", or_null(s.control_pong.last)},
                          {"last_error", or_null(s.last_control_error)}};
    profile["signals"] = signals_object(s);
    return profile;
}

// The keys only a running route has.
void put_route(json& doc, const QuicNativeRuntime& rt, const QuicNativeStatusSnapshot& s) {
    doc["route_id"] = rt.route_id;
    doc["remote_quic"] = rt.args.remote_quic
                             ? json(common::endpoint_text(config::tcp_endpoint_of(*rt.args.remote_quic)))
                             : json(nullptr);
    doc["remote_name"] = rt.args.remote_name;
    // The URL without its user name and password, as every status of the program shows it.
    doc["egress_proxy"] = or_null(rt.args.egress_proxy, common::redact_url_userinfo);
    doc["uptime_secs"] = s.uptime_secs;
    doc["last_tcp_open_latency_ms"] = or_null(s.tcp_open.last);
}

// The one writer of a quic-native route's status document; `running` is null for a route
// without a runtime, whose document leaves out the keys of put_route.
json status_document(const QuicNativeStatusSnapshot& s, const QuicNativeRuntime* running) {
    using proxy::put_latency;
    const auto pool = running ? describe_pool(running->args) : disconnected_pool();
    json doc = json::object();
    doc["connected"] = s.connected;
    doc["selected_protocol"] = "quic-native";
    doc["quic_mode"] = "native-per-flow";
    if (running) put_route(doc, *running, s);
    doc["quic_connection_pool_size"] = pool.size;
    doc["quic_connection_pool_policy"] = pool.policy;
    doc["quic_connection_pool_workload_hint"] = or_null(pool.hint);
    doc["quic_connection_pool_reason"] = pool.reason;
    doc["quic_connection_pool_mode"] = pool.mode;
    doc["quic_connection_pool_selection_policy"] = quic_selection_policy;
    doc["active_quic_connections"] = s.active_quic_connections;
    doc["quic_connections"] = s.connections;
    doc["active_quic_flows"] = s.active_quic_flows;
    put_latency(doc, s.stream_open, "quic_stream_open_samples", "last_quic_stream_open_latency_ms",
                "max_quic_stream_open_latency_ms");
    doc["quic_stream_open_failures"] = s.quic_stream_open_failures;
    put_latency(doc, s.header_write, "quic_header_write_samples", "last_quic_header_write_latency_ms",
                "max_quic_header_write_latency_ms");
    doc["quic_header_write_failures"] = s.quic_header_write_failures;
    doc["quic_backpressure_timeouts"] = s.quic_backpressure_timeouts;
    doc["quic_flow_graceful_closes"] = s.quic_flow_graceful_closes;
    doc["quic_flow_resets"] = s.quic_flow_resets;
    put_latency(doc, s.first_byte, "quic_flow_first_byte_samples", "last_quic_flow_first_byte_latency_ms",
                "max_quic_flow_first_byte_latency_ms");
    put_latency(doc, s.copy_duration, "quic_copy_duration_samples", "last_quic_copy_duration_ms",
                "max_quic_copy_duration_ms");
    doc["quic_copy_failures"] = s.quic_copy_failures;
    put_latency(doc, s.copy_client_to_remote_bytes, {}, "last_quic_copy_client_to_remote_bytes",
                "max_quic_copy_client_to_remote_bytes");
    put_latency(doc, s.copy_remote_to_client_bytes, {}, "last_quic_copy_remote_to_client_bytes",
                "max_quic_copy_remote_to_client_bytes");
    doc["active_tcp"] = s.active_tcp;
    doc["total_tcp"] = s.total_tcp;
    doc["tcp_open_attempts"] = s.tcp_open.samples;
    doc["tcp_open_successes"] = s.tcp_open_successes;
    doc["tcp_open_failures"] = s.tcp_open_failures;
    doc["bytes_client_to_remote"] = s.bytes_client_to_remote;
    doc["bytes_remote_to_client"] = s.bytes_remote_to_client;
    doc["control_state"] = s.control_state;
    doc["control_degraded"] = s.control_degraded;
    doc["control_pings_sent"] = s.control_pings_sent;
    put_latency(doc, s.control_pong, "control_pongs_received", "last_control_pong_latency_ms");
    doc["control_keepalive_interval_secs"] = keepalive_interval_secs;
    doc["control_keepalive_timeout_secs"] = keepalive_timeout_secs;
    doc["last_control_error"] = or_null(s.last_control_error);
    put_settings(doc, s.platform_profile.transport_options,
                 running ? json(std::max<std::uint64_t>(running->args.connect_timeout_secs, 1)) : json(nullptr));
    put_runtime(doc, s.platform_profile);
    doc["quic_profile"] = profile_object(s, pool, running);
    doc["last_quic_flow_close_reason"] = or_null(s.last_quic_flow_close_reason);
    doc["last_error"] = or_null(s.last_error);
    doc["link"] = json{
        {"health",
         {{"selected_protocol", "quic-native"},
          {"connected", s.connected},
          {"active_connections", s.active_quic_connections},
          {"active_streams", s.active_quic_flows},
          {"active_channels", s.active_quic_flows},
          {"pool_size", pool.size},
          {"pool_policy", pool.policy},
          {"pool_workload_hint", or_null(pool.hint)},
          {"pool_reason", pool.reason},
          {"pool_mode", pool.mode},
          {"pool_selection_policy", quic_selection_policy},
          {"open_attempts", saturating_add(s.stream_open.samples, s.quic_stream_open_failures)},
          {"open_successes", s.stream_open.samples},
          {"open_failures", s.quic_stream_open_failures},
          {"open_latency_ms", or_null(s.stream_open.last)},
          {"bytes_client_to_remote", s.bytes_client_to_remote},
          {"bytes_remote_to_client", s.bytes_remote_to_client},
          {"first_byte_samples", s.first_byte.samples},
          {"first_byte_latency_ms", or_null(s.first_byte.last)},
          {"max_first_byte_latency_ms", or_null(s.first_byte.max)},
          {"last_close_reason", or_null(s.last_quic_flow_close_reason)},
          {"degraded_reason", s.last_control_error ? json(*s.last_control_error) : or_null(s.last_error)},
          {"control_health", s.control_state}}}};
    return doc;
}

}  // namespace

json quic_native_runtime_status(const std::optional<std::string>& last_error) {
    return status_document(disconnected_snapshot(last_error), nullptr);
}

json quic_native_bottleneck_profile(const QuicNativeRuntime& rt, const QuicNativeStatusSnapshot& s) {
    return profile_object(s, describe_pool(rt.args), &rt);
}

json quic_native_status_snapshot(QuicNativeRuntime& rt) { return status_document(take_quic_native_snapshot(rt), &rt); }

}  // namespace kestovarn::native
