#include "native/ssh_status.hpp"

#include "common/or_null.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/words.hpp"
#include "native/ssh_messages.hpp"

namespace kestovarn::native {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> score_component_names{
    "active_channels", "open_failures",          "last_open_latency_ms", "first_byte_latency_ms",
    "bytes_in_flight", "recent_failure_penalty", "error_closes"};

using common::or_null;

// The first-byte keys shared by the route, its sessions and the link health object.
struct FirstByteView {
    std::uint64_t samples = 0;
    std::optional<std::uint64_t> avg, last, max, p50, p95;
};

FirstByteView view_of(const FirstByteStats& f) {
    FirstByteView v;
    std::array<std::uint64_t, first_byte_bucket_count> buckets{};
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = f.buckets[i].load();
    v.samples = f.samples.load();
    if (v.samples == 0) return v;
    v.avg = f.sum_ms.load() / v.samples;
    v.last = f.last_ms.load();
    v.max = f.max_ms.load();
    v.p50 = first_byte_percentile(buckets, v.samples, 50);
    v.p95 = first_byte_percentile(buckets, v.samples, 95);
    return v;
}

void put_first_byte(json& o, const FirstByteView& v) {
    o["avg_first_byte_latency_ms"] = or_null(v.avg);
    o["first_byte_samples"] = v.samples;
    o["last_first_byte_latency_ms"] = or_null(v.last);
    o["max_first_byte_latency_ms"] = or_null(v.max);
    o["p50_first_byte_latency_ms"] = or_null(v.p50);
    o["p95_first_byte_latency_ms"] = or_null(v.p95);
}

json session_object(SshNativeSession& s, std::uint64_t now_ms) {
    const auto f = figures_of(s);
    const auto c = score_components(f, now_ms);
    json o = json::object();
    o["active_channels"] = f.active_channels;
    o["bytes_client_to_remote"] = f.bytes_client_to_remote;
    o["bytes_remote_to_client"] = f.bytes_remote_to_client;
    o["error_closes"] = f.error_closes;
    o["graceful_closes"] = s.closes.graceful.load();
    o["last_channel_queue_depth"] = s.last_channel_queue_depth.load();
    o["last_close_reason"] = or_null(s.closes.reason());
    o["last_failure_age_ms"] = or_null(failure_age_ms(f.last_failure_mark, now_ms));
    const auto opened = s.opened_channels.load();
    o["last_open_latency_ms"] = opened == 0 ? json(nullptr) : json(f.last_open_latency_ms);
    o["max_channel_queue_depth"] = s.max_channel_queue_depth.load();
    o["open_failures"] = f.open_failures;
    o["opened_channels"] = opened;
    o["score"] = ssh_native_session_score(f, now_ms);
    o["score_components"] = {{"active_channels", c.active_channels},
                             {"open_failures", c.open_failures},
                             {"last_open_latency_ms", c.last_open_latency_ms},
                             {"first_byte_latency_ms", c.first_byte_latency_ms},
                             {"bytes_in_flight", c.bytes_in_flight},
                             {"recent_failure_penalty", c.recent_failure_penalty},
                             {"error_closes", c.error_closes}};
    o["session_id"] = s.session_id;
    put_first_byte(o, view_of(s.first_byte));
    return o;
}

}  // namespace

std::optional<std::uint64_t> first_byte_percentile(const std::array<std::uint64_t, first_byte_bucket_count>& buckets,
                                                   std::uint64_t samples, std::uint64_t p) {
    if (samples == 0) return std::nullopt;
    const auto product = saturating_mul(samples, p);
    const auto target = product / 100 + (product % 100 != 0 ? 1 : 0);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < first_byte_bounds_ms.size(); ++i) {
        total = saturating_add(total, buckets[i]);
        if (total >= target) return first_byte_bounds_ms[i];
    }
    return std::numeric_limits<std::uint64_t>::max();
}

json ssh_native_status_json(SshNativeRouteHandle& h) {
    std::vector<std::shared_ptr<SshNativeSession>> sessions;
    {
        std::lock_guard lock(h.sessions_mutex);
        sessions = h.sessions;
    }
    const auto now_ms = h.clock_ms();
    const auto last_error = h.last_error_text();
    const auto last_close = h.closes.reason();
    const auto route_fb = view_of(h.first_byte);
    const auto& a = h.args;

    json workers = json::array();
    for (const auto& s : sessions) workers.push_back(session_object(*s, now_ms));

    const std::uint64_t n = sessions.size();
    const bool connected = n > 0;
    const auto active_channels = h.active_ssh_channels.load();
    const auto open_attempts = h.ssh_channel_open_attempts.load();
    const auto open_failures = h.ssh_channel_open_failures.load();
    const auto tcp_attempts = h.tcp_open_attempts.load();
    const auto tcp_latency = h.last_tcp_open_latency_ms.load();

    json health = json::object();
    health["active_channels"] = active_channels;
    health["active_connections"] = n;
    health["active_streams"] = active_channels;
    health["bytes_client_to_remote"] = h.bytes_client_to_remote.load();
    health["bytes_remote_to_client"] = h.bytes_remote_to_client.load();
    health["connected"] = connected;
    health["control_health"] = !connected ? "disconnected" : last_error ? "degraded" : "healthy";
    health["degraded_reason"] = or_null(last_error);
    health["degraded_workers"] = last_error ? 1 : 0;
    health["first_byte_latency_ms"] = or_null(route_fb.last);
    health["healthy_workers"] = n;
    health["last_close_reason"] = or_null(last_close);
    health["open_attempts"] = open_attempts;
    health["open_failures"] = open_failures;
    health["open_latency_ms"] = open_attempts == 0 ? json(nullptr) : json(tcp_latency);
    health["open_successes"] = open_attempts > open_failures ? open_attempts - open_failures : 0;
    health["pool_policy"] = or_null(a.pool_policy);
    health["pool_size"] = h.pool_size;
    health["pool_workload_hint"] =
        a.workload_hint ? json(std::string(config::word_of(*a.workload_hint))) : json(nullptr);
    health["reconnecting_workers"] = 0;
    health["selected_protocol"] = msg::selected_protocol;
    put_first_byte(health, route_fb);
    health.erase("last_first_byte_latency_ms");

    json doc = json::object();
    doc["active_ssh_channels"] = active_channels;
    doc["active_ssh_sessions"] = n;
    doc["active_tcp"] = h.active_tcp.load();
    doc["bytes_client_to_remote"] = h.bytes_client_to_remote.load();
    doc["bytes_remote_to_client"] = h.bytes_remote_to_client.load();
    doc["connected"] = connected;
    doc["error_closes"] = h.closes.error.load();
    doc["frame_channel_capacity"] = frame_channel_capacity;
    doc["graceful_closes"] = h.closes.graceful.load();
    doc["last_channel_queue_depth"] = h.last_channel_queue_depth.load();
    doc["last_close_reason"] = or_null(last_close);
    doc["last_error"] = or_null(last_error);
    doc["last_tcp_open_latency_ms"] = tcp_attempts == 0 ? json(nullptr) : json(tcp_latency);
    doc["link"] = {{"health", std::move(health)}};
    doc["max_channel_queue_depth"] = h.max_channel_queue_depth.load();
    doc["read_buffer_size"] = relay_buffer_size;
    doc["selected_protocol"] = msg::selected_protocol;
    doc["ssh_channel_open_attempts"] = open_attempts;
    doc["ssh_channel_open_failures"] = open_failures;
    doc["ssh_mode"] = msg::ssh_mode;
    doc["ssh_session_connect_attempts"] = h.ssh_session_connect_attempts.load();
    doc["ssh_session_connect_failures"] = h.ssh_session_connect_failures.load();
    doc["ssh_session_growth_active_threshold"] = growth_active_threshold;
    doc["ssh_session_growth_events"] = h.ssh_session_growth_events.load();
    doc["ssh_session_growth_suppressed"] = h.ssh_session_growth_suppressed.load();
    doc["ssh_session_pool_reason"] =
        a.ssh_session_pool_reason ? *a.ssh_session_pool_reason
                                  : std::string(a.tcp_target ? msg::pool_reason_tcp_target : msg::pool_reason_multi_flow);
    doc["ssh_session_pool_size"] = h.pool_size;
    doc["ssh_session_pool_source"] = a.ssh_session_pool_source.value_or(std::string(msg::pool_source_implicit));
    doc["ssh_session_pool_warning"] = or_null(a.ssh_session_pool_warning);
    json names = json::array();
    for (auto name : score_component_names) names.push_back(name);
    doc["ssh_session_scheduler"] = {{"growth_active_threshold", growth_active_threshold},
                                    {"policy", msg::scheduler_policy},
                                    {"score_components", std::move(names)}};
    doc["tcp_open_attempts"] = tcp_attempts;
    doc["tcp_open_failures"] = h.tcp_open_failures.load();
    doc["tcp_open_successes"] = h.tcp_open_successes.load();
    doc["total_tcp"] = h.total_tcp.load();
    doc["uptime_secs"] = now_ms / 1000;
    doc["workers"] = std::move(workers);
    doc["write_batch_limit"] = write_batch_limit;
    put_first_byte(doc, route_fb);
    return doc;
}

}  // namespace kestovarn::native
