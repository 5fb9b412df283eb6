#include "proxy/status.hpp"

#include <array>

#include "common/or_null.hpp"
#include "common/version.hpp"
#include "proxy/bridge.hpp"
#include "proxy/controller_state.hpp"
#include "proxy/tunnel.hpp"

namespace kestovarn::proxy {
namespace {

using nlohmann::json;

using common::or_null;

json ago(const std::optional<Clock::time_point>& at, Clock::time_point now) {
    if (!at) return nullptr;
    if (*at > now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
}

std::string_view worker_state(const BridgeSlot& s) {
    if (s.connected) return "connected";
    if (s.last_event && *s.last_event == "connecting bridge") return "reconnecting";
    if (!s.last_error) return s.disconnects > 0 ? "reconnecting" : "idle";
    return "degraded";
}

// The twelve frame counters, summed over the published bridges.
constexpr std::array<std::pair<std::string_view, std::atomic<std::uint64_t> BridgeFrameStats::*>, 12> frame_counters = {{
    {"kvn_frame_read_data_bytes", &BridgeFrameStats::kvn_frame_read_data_bytes},
    {"kvn_frame_read_data_frames", &BridgeFrameStats::kvn_frame_read_data_frames},
    {"kvn_frame_read_frames", &BridgeFrameStats::kvn_frame_read_frames},
    {"kvn_frame_write_batches", &BridgeFrameStats::kvn_frame_write_batches},
    {"kvn_frame_write_data_bytes", &BridgeFrameStats::kvn_frame_write_data_bytes},
    {"kvn_frame_write_data_frames", &BridgeFrameStats::kvn_frame_write_data_frames},
    {"kvn_frame_write_failures", &BridgeFrameStats::kvn_frame_write_failures},
    {"kvn_frame_write_flushes", &BridgeFrameStats::kvn_frame_write_flushes},
    {"kvn_frame_write_frames", &BridgeFrameStats::kvn_frame_write_frames},
    {"kvn_frame_write_vectored_writes", &BridgeFrameStats::kvn_frame_write_vectored_writes},
    {"kvn_tcp_stream_backpressure_timeouts", &BridgeFrameStats::kvn_tcp_stream_backpressure_timeouts},
    {"kvn_udp_assoc_backpressure_timeouts", &BridgeFrameStats::kvn_udp_assoc_backpressure_timeouts},
}};

json quic_options_json(const common::QuicTransportOptions& q) {
    return {{"idle_timeout_secs", q.idle_timeout_secs},
            {"keep_alive_interval_secs", q.keep_alive_interval_secs},
            {"max_bidi_streams", q.max_bidi_streams},
            {"receive_window", q.receive_window},
            {"stream_receive_window", q.stream_receive_window}};
}

std::vector<std::shared_ptr<RemoteBridge>> published_bridges(const ControllerState& st) {
    std::vector<std::shared_ptr<RemoteBridge>> published;
    std::lock_guard lock(st.bridges_mutex);
    for (const auto& b : st.bridges)
        if (b) published.push_back(b);
    return published;
}

// The slots as workers, with the pool's health counts and the protocol they agree on.
struct WorkerSummary {
    json workers = json::array();
    std::size_t healthy = 0, degraded = 0, reconnecting = 0;
    json selected_protocol;  // null, the one protocol, or "mixed"
    json pool_reason;        // null while no worker is degraded or reconnecting
};

json worker_object(const BridgeSlot& s, const SlotLoad* l, std::string_view state, Clock::time_point now) {
    return {
        {"active_streams", l ? load(l->active_streams) : 0},
        {"bytes_client_to_remote", l ? load(l->bytes_client_to_remote) : 0},
        {"bytes_remote_to_client", l ? load(l->bytes_remote_to_client) : 0},
        {"connect_attempts", s.connect_attempts},
        {"connected", s.connected},
        {"degraded_reason", s.connected ? json(nullptr) : or_null(s.last_error)},
        {"disconnects", s.disconnects},
        {"failed_connects", s.failed_connects},
        {"generation", s.generation},
        {"last_connected_ago_secs", ago(s.last_connected_at, now)},
        {"last_disconnected_ago_secs", ago(s.last_disconnected_at, now)},
        {"last_error", or_null(s.last_error)},
        {"last_event", or_null(s.last_event)},
        {"last_failure_ago_secs", ago(s.last_failure_at, now)},
        {"last_successful_protocol", or_null(s.last_successful_protocol)},
        {"retry_count", s.consecutive_failures},
        {"selected_protocol", or_null(s.selected_protocol)},
        {"slot", s.slot},
        {"state", state},
        {"successful_connects", s.successful_connects},
    };
}

WorkerSummary summarize_workers(const ControllerState& st) {
    WorkerSummary out;
    std::optional<std::string> selected;
    bool mixed = false;
    {
        std::lock_guard lock(st.slots_mutex);
        const auto now = Clock::now();
        for (const BridgeSlot& s : st.slots) {
            const SlotLoad* l = s.slot < st.slot_loads.size() ? st.slot_loads[s.slot].get() : nullptr;
            const std::string_view state = worker_state(s);
            if (state == "connected") ++out.healthy;
            else if (state == "degraded") ++out.degraded;
            else if (state == "reconnecting") ++out.reconnecting;
            out.workers.push_back(worker_object(s, l, state, now));
            if (s.connected && s.selected_protocol) {
                if (!selected) selected = s.selected_protocol;
                else if (*selected != *s.selected_protocol) mixed = true;
            }
        }
    }
    out.selected_protocol = mixed ? json("mixed") : or_null(selected);
    if (out.degraded + out.reconnecting > 0)
        out.pool_reason = out.healthy > 0 ? "partial_pool_degraded" : "all_workers_unavailable";
    return out;
}

// The texts the relays and bridges record, copied under their lock.
struct RecordedTexts {
    std::optional<std::string> close_reason, bridge_error, open_error;
    json candidate_failures = json::array();
};

RecordedTexts recorded_texts(const ControllerState& st) {
    RecordedTexts out;
    std::vector<TransportCandidateFailure> failures;
    {
        std::lock_guard lock(st.texts_mutex);
        out.close_reason = st.last_kvn_tcp_relay_close_reason;
        out.bridge_error = st.last_bridge_error;
        failures = st.candidate_failures;
        out.open_error = st.last_tcp_open_error;
    }
    for (const auto& f : failures) out.candidate_failures.push_back({{"error", f.error}, {"protocol", f.protocol}});
    return out;
}

void put_quic_settings(json& doc, const common::QuicTransportOptions& q) {
    doc["quic_idle_timeout_secs"] = q.idle_timeout_secs;
    doc["quic_keep_alive_interval_secs"] = q.keep_alive_interval_secs;
    doc["quic_max_bidi_streams"] = q.max_bidi_streams;
    doc["quic_packetization"] = quic_packetization_label;
    doc["quic_receive_window"] = q.receive_window;
    doc["quic_runtime"] = {
        {"packetization", quic_packetization_label},
        {"platform_arch", common::build_arch},
        {"platform_os", common::build_os},
        {"transport_options", quic_options_json(normalized_quic_options(q))},
        {"udp_gso", nullptr},
        {"udp_gso_source", quic_udp_gso_source_label},
        {"udp_runtime", quic_udp_runtime_label},
    };
    doc["quic_stream_receive_window"] = q.stream_receive_window;
    doc["quic_udp_gso"] = nullptr;
    doc["quic_udp_gso_source"] = quic_udp_gso_source_label;
    doc["quic_udp_runtime"] = quic_udp_runtime_label;
}

// A value the document carries at its top level and again in `link.health`, under the
// key each place gives it (an empty key: not written there).
struct SharedValue {
    std::string_view top, health;
    json value;
};

}  // namespace

void put_latency(json& doc, const LatencyStat& stat, std::string_view samples_key, std::string_view last_key,
                 std::string_view max_key) {
    if (!samples_key.empty()) doc[std::string(samples_key)] = stat.samples;
    if (!last_key.empty()) doc[std::string(last_key)] = or_null(stat.last);
    if (!max_key.empty()) doc[std::string(max_key)] = or_null(stat.max);
}

json render_controller_status(const ControllerState& st) {
    const auto published = published_bridges(st);
    const std::size_t active_bridges = published.size();
    auto w = summarize_workers(st);
    auto texts = recorded_texts(st);

    json doc = json::object();
    for (const auto& [key, member] : frame_counters) {
        std::uint64_t sum = 0;
        for (const auto& b : published) sum += load((*b->stats).*member);
        doc[std::string(key)] = sum;
    }

    const bool connected = active_bridges > 0;
    const std::uint32_t active_tcp = load(st.active_tcp);
    const auto tcp_open = LatencyStat::of(load(st.tcp_open_attempts), load(st.last_tcp_open_latency_ms));
    std::string_view health;
    if (connected) health = w.pool_reason.is_null() ? "healthy" : "degraded";
    else health = st.reconnect_enabled ? "reconnecting" : "disconnected";

    json link_health = {
        {"control_health", health},
        {"first_byte_latency_ms", nullptr},
        {"first_byte_samples", 0},
        {"max_first_byte_latency_ms", nullptr},
    };
    const SharedValue shared[] = {
        {"active_bridges", "active_connections", active_bridges},
        {"active_tcp", "active_channels", active_tcp},
        {"", "active_streams", active_tcp},
        {"bytes_client_to_remote", "bytes_client_to_remote", load(st.bytes_client_to_remote)},
        {"bytes_remote_to_client", "bytes_remote_to_client", load(st.bytes_remote_to_client)},
        {"connected", "connected", connected},
        {"degraded_workers", "degraded_workers", w.degraded},
        {"healthy_workers", "healthy_workers", w.healthy},
        {"reconnecting_workers", "reconnecting_workers", w.reconnecting},
        {"last_kvn_tcp_relay_close_reason", "last_close_reason", or_null(texts.close_reason)},
        {"tcp_open_failures", "open_failures", load(st.tcp_open_failures)},
        {"tcp_open_successes", "open_successes", load(st.tcp_open_successes)},
        {"pool_degraded_reason", "degraded_reason", w.pool_reason},
        {"pool_policy", "pool_policy", or_null(st.pool_policy)},
        {"transport_pool_size", "pool_size", st.pool_size},
        {"workload_hint", "pool_workload_hint", or_null(st.workload_hint)},
        {"selected_protocol", "selected_protocol", w.selected_protocol},
    };
    for (const auto& v : shared) {
        if (!v.top.empty()) doc[std::string(v.top)] = v.value;
        if (!v.health.empty()) link_health[std::string(v.health)] = v.value;
    }
    put_latency(doc, tcp_open, "tcp_open_attempts", "last_tcp_open_latency_ms");
    put_latency(link_health, tcp_open, "open_attempts", "open_latency_ms");
    doc["link"] = {{"health", std::move(link_health)}};

    put_latency(doc,
                LatencyStat::of(load(st.kvn_peer_handshake_samples), load(st.last_kvn_peer_handshake_latency_ms)),
                "kvn_peer_handshake_samples", "last_kvn_peer_handshake_latency_ms");
    put_latency(doc, LatencyStat::of(load(st.kvn_tcp_relay_samples), load(st.last_kvn_tcp_relay_duration_ms)),
                "kvn_tcp_relay_samples", "last_kvn_tcp_relay_duration_ms");
    put_latency(doc,
                LatencyStat::of(load(st.ssh_direct_channel_open_samples), load(st.last_ssh_direct_channel_open_latency_ms)),
                "ssh_direct_channel_open_samples", "last_ssh_direct_channel_open_latency_ms");

    doc["candidate_failures"] = std::move(texts.candidate_failures);
    doc["connect_attempts"] = load(st.connect_attempts);
    doc["failed_connects"] = load(st.failed_connects);
    doc["frame_channel_capacity"] = frame_channel_capacity;
    doc["generation"] = load(st.generation_counter);
    doc["last_error"] = or_null(texts.bridge_error);
    doc["last_kvn_tcp_client_to_remote_bytes"] = load(st.last_kvn_tcp_client_to_remote_bytes);
    doc["last_kvn_tcp_remote_to_client_bytes"] = load(st.last_kvn_tcp_remote_to_client_bytes);
    doc["last_tcp_open_error"] = or_null(texts.open_error);
    put_quic_settings(doc, st.quic_options);
    doc["read_buffer_size"] = client_read_size;
    doc["reconnect"] = st.reconnect_enabled;
    doc["shutting_down"] = st.shutdown_requested.load(std::memory_order_acquire);
    doc["successful_connects"] = load(st.successful_connects);
    doc["tls_peer_auth_mode"] = or_null(st.tls_peer_auth_mode);
    doc["total_tcp"] = load(st.total_tcp);
    doc["uptime_secs"] = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - st.started_at).count();
    doc["workers"] = std::move(w.workers);
    doc["write_batch_limit"] = write_batch_limit;
    return doc;
}

}  // namespace kestovarn::proxy
