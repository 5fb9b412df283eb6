// What a quic-native route reports: the QUIC platform profile of this build, the
// document of a route without a running pool, the live snapshot of a running route
// (pool, per-connection scores, flow, copy and control figures, link health) and its
// bottleneck profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/quic_options.hpp"
#include "proxy/status.hpp"
#include "records/proxy_args.hpp"

namespace kestovarn::native {

struct QuicNativeRuntime;
struct QuicNativeWorker;

inline constexpr std::string_view quic_selection_policy =
    "least-loaded by active streams, stream open failures, latency, backpressure, resets, and control health";

// Validated options, or all five defaults when one is zero.
common::QuicPlatformProfile quic_platform_profile(const common::QuicTransportOptions& options);

// The document of a route with no running runtime: the live document's writer given an
// empty snapshot and no route; `last_error` copied unchanged.
nlohmann::json quic_native_runtime_status(const std::optional<std::string>& last_error);

// Lower is better; saturating; +1,000,000 for a degraded control stream.
std::uint64_t worker_load_score(const QuicNativeWorker& worker);

std::string quic_pool_policy_reason(const records::ProxyArgs& args);

// The values copied out of the runtime before a document is built.
struct QuicNativeStatusSnapshot {
    std::vector<nlohmann::json> connections;
    bool connected = false;
    bool control_degraded = false;
    std::string control_state;
    std::uint64_t uptime_secs = 0;
    std::uint64_t active_quic_connections = 0;
    std::uint64_t active_quic_flows = 0, quic_stream_open_failures = 0, quic_header_write_failures = 0,
                  quic_backpressure_timeouts = 0, quic_flow_graceful_closes = 0, quic_flow_resets = 0,
                  quic_copy_failures = 0, active_tcp = 0, total_tcp = 0, tcp_open_successes = 0, tcp_open_failures = 0,
                  bytes_client_to_remote = 0, bytes_remote_to_client = 0, control_pings_sent = 0;
    // Stream opens, header writes, first bytes and copies with their last and largest
    // figures; the two copy sizes count the copies; `tcp_open` counts the open attempts
    // and `control_pong` the pongs received.
    proxy::LatencyStat stream_open, header_write, first_byte, copy_duration, copy_client_to_remote_bytes,
        copy_remote_to_client_bytes, tcp_open, control_pong;
    std::optional<std::string> last_control_error, last_quic_flow_close_reason, last_error;
    common::QuicPlatformProfile platform_profile;
};

QuicNativeStatusSnapshot take_quic_native_snapshot(QuicNativeRuntime& runtime);
nlohmann::json quic_native_bottleneck_profile(const QuicNativeRuntime& runtime, const QuicNativeStatusSnapshot& s);
nlohmann::json quic_native_status_snapshot(QuicNativeRuntime& runtime);

}  // namespace kestovarn::native
