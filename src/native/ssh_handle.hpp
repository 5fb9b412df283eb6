// The shared runtime state of one ssh-native route: the route handle with its session
// pool, counters and shutdown signal; one pooled SSH session with its statistics; the
// session score the scheduler minimises; the lease of a session and the guard of one
// relayed channel, which account every close exactly once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "records/proxy_args.hpp"
#include "ssh/session.hpp"

namespace kestovarn::native {

constexpr std::uint64_t growth_active_threshold = 2;  // active channels every session carries before growth
constexpr std::size_t relay_buffer_size = 131072;     // bytes per direction
constexpr std::uint64_t frame_channel_capacity = 256;  // frames, reported for parity with the framed plane
constexpr std::uint64_t write_batch_limit = 32;        // frames, reported likewise
constexpr std::uint64_t pool_size_multi_flow = 2;      // sessions, default without a fixed target
constexpr std::uint64_t pool_size_tcp_target = 1;      // sessions, default with a fixed target

// Scheduler weights and caps (ms where a latency).
constexpr std::uint64_t weight_active_channel = 10000;
constexpr std::uint64_t weight_open_failure = 1000;
constexpr std::uint64_t weight_error_close = 750;
constexpr std::uint64_t latency_cap_ms = 5000;
constexpr unsigned bytes_in_flight_shift = 20;  // one point per MiB
constexpr std::uint64_t failure_penalty_base = 40000;
constexpr std::uint64_t failure_penalty_window_ms = 30000;

// Upper bounds (ms, inclusive) of the first-byte histogram; a ninth bucket holds the rest.
constexpr std::array<std::uint64_t, 8> first_byte_bounds_ms{10, 25, 50, 100, 250, 500, 1000, 5000};
constexpr std::size_t first_byte_bucket_count = first_byte_bounds_ms.size() + 1;

using Counter = std::atomic<std::uint64_t>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
void raise_to(Counter& maximum, std::uint64_t value);

std::size_t first_byte_bucket(std::uint64_t latency_ms);

struct FirstByteStats {
    Counter samples{0};
    Counter sum_ms{0};
    Counter last_ms{0};
    Counter max_ms{0};
    std::array<Counter, first_byte_bucket_count> buckets{};

    void record(std::uint64_t latency_ms);
};

// Relay closes by kind and the last reason (replaced whole).
struct CloseStats {
    Counter graceful{0};
    Counter error{0};
    std::mutex mutex;
    std::optional<std::string> last_reason;

    std::optional<std::string> reason() {
        std::lock_guard lock(mutex);
        return last_reason;
    }
};

enum class CloseKind : std::uint8_t { Graceful = 0, Error = 1 };

struct SshNativeSession {
    std::uint32_t session_id = 0;
    ssh::SshSession ssh;

    std::atomic<std::uint32_t> active_channels{0};
    Counter opened_channels{0};
    Counter open_failures{0};
    Counter last_open_latency_ms{0};
    Counter last_failure_mark{0};  // ms on the route clock + 1; 0: none
    Counter bytes_client_to_remote{0};
    Counter bytes_remote_to_client{0};
    FirstByteStats first_byte;
    CloseStats closes;
    Counter last_channel_queue_depth{0};
    Counter max_channel_queue_depth{0};
    // Set once the session is known to have ended; it then leaves the pool.
    std::atomic<bool> dead{false};
    // A channel open timed out on it: the next lease checks it with a keep-alive first.
    std::atomic<bool> suspect{false};
};

// The plain figures the score is computed from (one atomic read each).
struct SessionFigures {
    std::uint64_t active_channels = 0;
    std::uint64_t open_failures = 0;
    std::uint64_t error_closes = 0;
    std::uint64_t last_open_latency_ms = 0;
    std::uint64_t first_byte_samples = 0;
    std::uint64_t last_first_byte_ms = 0;
    std::uint64_t bytes_client_to_remote = 0;
    std::uint64_t bytes_remote_to_client = 0;
    std::uint64_t last_failure_mark = 0;
};
SessionFigures figures_of(const SshNativeSession& session);

struct ScoreComponents {
    std::uint64_t active_channels = 0;
    std::uint64_t open_failures = 0;
    std::uint64_t last_open_latency_ms = 0;
    std::uint64_t first_byte_latency_ms = 0;
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t recent_failure_penalty = 0;
    std::uint64_t error_closes = 0;
};
// Age of the marked failure at `now_ms`; none when no failure is marked.
std::optional<std::uint64_t> failure_age_ms(std::uint64_t mark, std::uint64_t now_ms);
ScoreComponents score_components(const SessionFigures& figures, std::uint64_t now_ms);
// Lower is better; every step saturates.
std::uint64_t ssh_native_session_score(const SessionFigures& figures, std::uint64_t now_ms);

// What acquisition does, from the pool's shape: n sessions, `pending` connects in
// progress, the smallest active-channel count, the pool limit.
enum class PoolAction { Grow, Pick, PickSuppressed, Join };
PoolAction decide_pool_action(std::size_t sessions, std::size_t pending, std::uint64_t min_active,
                              std::uint64_t limit);
// Index of the lowest score; the earlier session wins a tie. `figures` is not empty.
std::size_t pick_session(const std::vector<SessionFigures>& figures, std::uint64_t now_ms);

// A connect of a new session in progress; CONNECTs that find no session wait for it.
struct PendingSession {
    common::Notify done;
    bool finished = false;  // under the session-list mutex
    std::shared_ptr<SshNativeSession> session;
    std::string error;
};

struct SshNativeRouteHandle {
    records::ProxyArgs args;
    std::chrono::steady_clock::time_point start;
    std::uint64_t pool_size = 1;  // never 0

    // Never held across a wait: selection, insertion and removal only.
    std::mutex sessions_mutex;
    std::vector<std::shared_ptr<SshNativeSession>> sessions;
    std::vector<std::shared_ptr<PendingSession>> pending;
    std::atomic<std::uint32_t> next_session_id{1};
    // New sessions get a strand of their own on this executor (the caller's when empty),
    // so the sessions of a route spread over the runtime's threads.
    boost::asio::any_io_executor session_executor;

    std::atomic<bool> shutdown_requested{false};
    common::Notify shutdown_signal;
    // Notified each time a CONNECT ends (`active_tcp` went down).
    common::Notify connect_ended;

    std::mutex last_error_mutex;
    std::optional<std::string> last_error;
    CloseStats closes;
    FirstByteStats first_byte;

    Counter tcp_open_attempts{0};
    Counter tcp_open_successes{0};
    Counter tcp_open_failures{0};
    Counter last_tcp_open_latency_ms{0};
    Counter ssh_session_connect_attempts{0};
    Counter ssh_session_connect_failures{0};
    Counter ssh_channel_open_attempts{0};
    Counter ssh_channel_open_failures{0};
    Counter active_ssh_channels{0};
    Counter total_tcp{0};
    Counter active_tcp{0};
    Counter bytes_client_to_remote{0};
    Counter bytes_remote_to_client{0};
    Counter ssh_session_growth_events{0};
    Counter ssh_session_growth_suppressed{0};
    Counter last_channel_queue_depth{0};
    Counter max_channel_queue_depth{0};

    // Milliseconds since `start`, saturating; 0 if the clock reads earlier.
    std::uint64_t clock_ms() const;
    void set_last_error(std::optional<std::string> text);
    std::optional<std::string> last_error_text();
    void request_shutdown();
    // Completes once shutdown has been requested.
    boost::asio::awaitable<void> wait_for_shutdown();
    // Completes once no CONNECT is in progress.
    boost::asio::awaitable<void> wait_for_idle();
};

// 0 counts as 1; unset: 1 with a fixed TCP target, else 2.
std::uint64_t ssh_session_pool_size_for(const records::ProxyArgs& args);
std::shared_ptr<SshNativeRouteHandle> new_route_handle(records::ProxyArgs args);

// Whole milliseconds since `since`, saturating; 0 if the clock reads earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// "ssh-native direct-tcpip to {host}:{port} timed out after {n}s", n = max(timeout, 1).
std::string ssh_native_channel_error(const SshNativeRouteHandle& handle, std::string_view host, std::uint16_t port);

// One leased session: counted in its active channels and the route's active SSH
// channels until released.
class SessionLease {
public:
    SessionLease() = default;
    SessionLease(std::shared_ptr<SshNativeRouteHandle> handle, std::shared_ptr<SshNativeSession> session)
        : handle_(std::move(handle)), session_(std::move(session)) {}
    SessionLease(SessionLease&& o) noexcept = default;
    SessionLease& operator=(SessionLease&& o) noexcept;
    ~SessionLease() { release(); }

    void release();
    SshNativeSession& session() const { return *session_; }
    const std::shared_ptr<SshNativeSession>& session_ptr() const { return session_; }
    SshNativeRouteHandle& handle() const { return *handle_; }
    const std::shared_ptr<SshNativeRouteHandle>& handle_ptr() const { return handle_; }

private:
    std::shared_ptr<SshNativeRouteHandle> handle_;
    std::shared_ptr<SshNativeSession> session_;
};

// The leased channel of one CONNECT. Released without a recorded close, it records an
// error close "dropped before relay recorded close" before giving the lease back.
class SshNativeRelayGuard {
public:
    SshNativeRelayGuard(SessionLease lease, ssh::ChannelStream channel)
        : lease_(std::move(lease)), channel_(std::move(channel)) {}
    SshNativeRelayGuard(SshNativeRelayGuard&&) noexcept = default;
    SshNativeRelayGuard& operator=(SshNativeRelayGuard&&) = delete;
    ~SshNativeRelayGuard();

    ssh::ChannelStream& channel() { return channel_; }
    SshNativeSession& session() const { return lease_.session(); }
    SshNativeRouteHandle& handle() const { return lease_.handle(); }
    // Counts the close once on the route and the session; later calls do nothing.
    void record_close(CloseKind kind, std::string reason);

private:
    SessionLease lease_;
    ssh::ChannelStream channel_;
    bool recorded_ = false;
};

}  // namespace kestovarn::native
