// The shared state of one running quic-native route: its pool of QUIC connections
// ("workers", each with its own client endpoint and control stream), the route
// counters the status documents report, the shutdown signal, and the start-up that
// connects the pool and opens the route session on every connection. Each worker's
// control loop pings the node and marks the worker and the route degraded on failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"
#include "common/quic_options.hpp"
#include "native/ssh_handle.hpp"
#include "records/proxy_args.hpp"
#include "transport/peer_stream.hpp"
#include "transport/quic/client.hpp"
#include "transport/quic/engine.hpp"

namespace kestovarn::native {

using QCounter = Counter;

inline constexpr std::size_t quic_copy_buffer_size = 131072;          // bytes per relay direction
inline constexpr std::uint64_t quic_backpressure_timeout_secs = 120;  // header and initial-bytes writes
inline constexpr std::uint64_t quic_native_reset_code = transport::quic::stream_reset_code;  // 0x5150

// The liveness limits of the plane; tests shorten them.
struct QuicNativeTimings {
    std::chrono::milliseconds ping_interval{15000};
    std::chrono::milliseconds pong_timeout{45000};
    std::chrono::milliseconds first_byte_timeout{15000};
};

// An optional text behind its own lock, held only to copy or replace it.
class GuardedText {
public:
    void set(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

struct QuicNativeWorker {
    std::chrono::steady_clock::time_point created_at;
    transport::quic::QuicClientEndpoint endpoint;
    transport::quic::QuicConnection connection;
    std::uint64_t worker_id = 0;

    QCounter active_quic_flows{0};
    QCounter opened_quic_flows{0};
    QCounter stream_open_failures{0};
    QCounter last_stream_open_latency_ms{0};
    QCounter bytes_client_to_remote{0};
    QCounter bytes_remote_to_client{0};
    QCounter quic_flow_graceful_closes{0};
    QCounter quic_flow_resets{0};
    QCounter quic_backpressure_timeouts{0};
    QCounter control_pings_sent{0};
    QCounter control_pongs_received{0};
    QCounter last_control_pong_latency_ms{0};
    GuardedText last_control_error;
    std::atomic<bool> control_degraded{false};
    // Proxy flows running on the connection's strand as exchanges now (at most
    // max_home_flow_exchanges: a sequential client's next flow finds a place while the
    // last one is still closing); the others start where they were accepted.
    std::atomic<std::uint32_t> home_exchanges{0};
};

inline constexpr std::uint32_t max_home_flow_exchanges = 2;

struct QuicNativeRuntime {
    records::ProxyArgs args;
    QuicNativeTimings timings;
    std::vector<std::shared_ptr<QuicNativeWorker>> workers;
    std::string route_id;
    std::chrono::steady_clock::time_point started_at;
    common::Notify shutdown_notify;
    QCounter next_worker_index{0};
    QCounter next_flow_id{1};

    QCounter tcp_open_attempts{0}, tcp_open_successes{0}, tcp_open_failures{0}, last_tcp_open_latency_ms{0};
    QCounter active_quic_flows{0};
    QCounter quic_stream_open_samples{0}, last_quic_stream_open_latency_ms{0}, max_quic_stream_open_latency_ms{0};
    QCounter quic_stream_open_failures{0};
    QCounter quic_header_write_samples{0}, last_quic_header_write_latency_ms{0}, max_quic_header_write_latency_ms{0};
    QCounter quic_header_write_failures{0};
    QCounter quic_backpressure_timeouts{0};
    QCounter quic_flow_graceful_closes{0}, quic_flow_resets{0};
    QCounter quic_flow_first_byte_samples{0}, last_quic_flow_first_byte_latency_ms{0},
        max_quic_flow_first_byte_latency_ms{0};
    QCounter quic_copy_duration_samples{0}, last_quic_copy_duration_ms{0}, max_quic_copy_duration_ms{0};
    QCounter quic_copy_failures{0};
    QCounter last_quic_copy_client_to_remote_bytes{0}, last_quic_copy_remote_to_client_bytes{0};
    QCounter max_quic_copy_client_to_remote_bytes{0}, max_quic_copy_remote_to_client_bytes{0};
    QCounter active_tcp{0}, total_tcp{0};
    QCounter bytes_client_to_remote{0}, bytes_remote_to_client{0};
    QCounter control_pings_sent{0}, control_pongs_received{0}, last_control_pong_latency_ms{0};

    GuardedText last_control_error;
    GuardedText last_quic_flow_close_reason;
    GuardedText last_error;
    std::atomic<bool> control_degraded{false};
    std::atomic<bool> shutdown_requested{false};
    // Set once every worker's connection has ended: the route serves nothing any more.
    std::atomic<bool> pool_ended{false};
    QCounter live_workers{0};

    void request_shutdown();
    // Completes when a shutdown was requested or the pool has ended.
    boost::asio::awaitable<void> wait_for_shutdown();
    // "quic-native control stream degraded: {}" when a control failure is recorded.
    void check_control_health() const;
};

// "quic-native:{listen}:{remote_name}".
std::string quic_native_route_id(const records::ProxyArgs& args);

// The route's five QUIC options validated and clamped (the first zero one's error).
common::QuicTransportOptions route_quic_options(const records::ProxyArgs& args);

// Connects the workers one after another; a later worker's failure leaves a partial
// pool (its text in last_error), the first one's fails the start. Starts every
// worker's control loop and the watch over the pool's connections.
boost::asio::awaitable<std::shared_ptr<QuicNativeRuntime>> start_quic_native_pool(records::ProxyArgs args,
                                                                                  QuicNativeTimings timings = {});

// Returns only with the failure that ended it (or quietly at the route's shutdown).
boost::asio::awaitable<void> run_quic_native_control_loop(transport::PeerStream control,
                                                          std::shared_ptr<QuicNativeRuntime> runtime,
                                                          std::shared_ptr<QuicNativeWorker> worker);

void update_worker_metrics(QuicNativeWorker& worker, std::string failure);

}  // namespace kestovarn::native
