#include "native/ssh_handle.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/gauge.hpp"
#include "native/ssh_messages.hpp"

namespace kestovarn::native {

namespace {
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > u64_max / b ? u64_max : a * b;
}

void raise_to(Counter& maximum, std::uint64_t value) {
    auto v = maximum.load();
    while (v < value && !maximum.compare_exchange_weak(v, value)) {
    }
}

// A running sum that sticks at the top instead of wrapping.
static void saturating_fetch_add(Counter& c, std::uint64_t add) {
    auto v = c.load();
    while (!c.compare_exchange_weak(v, saturating_add(v, add))) {
    }
}

std::size_t first_byte_bucket(std::uint64_t latency_ms) {
    const auto it = std::lower_bound(first_byte_bounds_ms.begin(), first_byte_bounds_ms.end(), latency_ms);
    return static_cast<std::size_t>(it - first_byte_bounds_ms.begin());
}

void FirstByteStats::record(std::uint64_t latency_ms) {
    samples.fetch_add(1);
    saturating_fetch_add(sum_ms, latency_ms);
    last_ms.store(latency_ms);
    raise_to(max_ms, latency_ms);
    buckets[first_byte_bucket(latency_ms)].fetch_add(1);
}

SessionFigures figures_of(const SshNativeSession& s) {
    SessionFigures f;
    f.active_channels = s.active_channels.load();
    f.open_failures = s.open_failures.load();
    f.error_closes = s.closes.error.load();
    f.last_open_latency_ms = s.last_open_latency_ms.load();
    f.first_byte_samples = s.first_byte.samples.load();
    f.last_first_byte_ms = s.first_byte.last_ms.load();
    f.bytes_client_to_remote = s.bytes_client_to_remote.load();
    f.bytes_remote_to_client = s.bytes_remote_to_client.load();
    f.last_failure_mark = s.last_failure_mark.load();
    return f;
}

std::optional<std::uint64_t> failure_age_ms(std::uint64_t mark, std::uint64_t now_ms) {
    if (mark == 0) return std::nullopt;
    const auto at = mark - 1;
    return now_ms > at ? now_ms - at : 0;
}

ScoreComponents score_components(const SessionFigures& f, std::uint64_t now_ms) {
    ScoreComponents c;
    c.active_channels = f.active_channels;
    c.open_failures = f.open_failures;
    c.error_closes = f.error_closes;
    c.last_open_latency_ms = f.last_open_latency_ms;
    c.first_byte_latency_ms = f.first_byte_samples == 0 ? 0 : f.last_first_byte_ms;
    c.bytes_in_flight = saturating_add(f.bytes_client_to_remote, f.bytes_remote_to_client);
    if (const auto age = failure_age_ms(f.last_failure_mark, now_ms); age && *age < failure_penalty_window_ms)
        c.recent_failure_penalty = failure_penalty_base - *age;
    return c;
}

std::uint64_t ssh_native_session_score(const SessionFigures& f, std::uint64_t now_ms) {
    const auto c = score_components(f, now_ms);
    std::uint64_t score = saturating_mul(c.open_failures, weight_open_failure);
    score = saturating_add(score, saturating_mul(c.active_channels, weight_active_channel));
    score = saturating_add(score, saturating_mul(c.error_closes, weight_error_close));
    score = saturating_add(score, std::min(c.last_open_latency_ms, latency_cap_ms));
    score = saturating_add(score, std::min(c.first_byte_latency_ms, latency_cap_ms));
    score = saturating_add(score, c.bytes_in_flight >> bytes_in_flight_shift);
    return saturating_add(score, c.recent_failure_penalty);
}

PoolAction decide_pool_action(std::size_t n, std::size_t pending, std::uint64_t m, std::uint64_t limit) {
    const bool room = n + pending < limit;
    if (n == 0) return pending > 0 ? PoolAction::Join : PoolAction::Grow;
    if (m == 1 && room) return PoolAction::PickSuppressed;
    if (m == 0) return PoolAction::Pick;
    if (m >= growth_active_threshold && room) return PoolAction::Grow;
    return PoolAction::Pick;
}

std::size_t pick_session(const std::vector<SessionFigures>& figures, std::uint64_t now_ms) {
    std::size_t best = 0;
    std::uint64_t best_score = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const auto score = ssh_native_session_score(figures[i], now_ms);
        if (i == 0 || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto now = std::chrono::steady_clock::now();
    if (now <= since) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t SshNativeRouteHandle::clock_ms() const { return elapsed_ms(start); }

void SshNativeRouteHandle::set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(last_error_mutex);
    last_error = std::move(text);
}

std::optional<std::string> SshNativeRouteHandle::last_error_text() {
    std::lock_guard lock(last_error_mutex);
    return last_error;
}

void SshNativeRouteHandle::request_shutdown() {
    shutdown_requested.store(true);
    shutdown_signal.notify_all();
}

boost::asio::awaitable<void> SshNativeRouteHandle::wait_for_shutdown() {
    // The ticket comes before the check, so a notify between the two is not lost.
    const auto ticket = shutdown_signal.ticket();
    if (shutdown_requested.load()) co_return;
    co_await shutdown_signal.wait(ticket);
}

boost::asio::awaitable<void> SshNativeRouteHandle::wait_for_idle() {
    for (;;) {
        const auto ticket = connect_ended.ticket();
        if (active_tcp.load() == 0) co_return;
        co_await connect_ended.wait(ticket);
    }
}

std::uint64_t ssh_session_pool_size_for(const records::ProxyArgs& args) {
    if (args.ssh_session_pool_size) return std::max<std::uint64_t>(*args.ssh_session_pool_size, 1);
    return args.tcp_target ? pool_size_tcp_target : pool_size_multi_flow;
}

std::shared_ptr<SshNativeRouteHandle> new_route_handle(records::ProxyArgs args) {
    auto handle = std::make_shared<SshNativeRouteHandle>();
    handle->pool_size = ssh_session_pool_size_for(args);
    handle->args = std::move(args);
    handle->start = std::chrono::steady_clock::now();
    return handle;
}

std::string ssh_native_channel_error(const SshNativeRouteHandle& handle, std::string_view host, std::uint16_t port) {
    return fmt::format(fmt::runtime(msg::channel_timeout), host, port,
                       std::max<std::uint64_t>(handle.args.connect_timeout_secs, 1));
}

SessionLease& SessionLease::operator=(SessionLease&& o) noexcept {
    if (this != &o) {
        release();
        handle_ = std::move(o.handle_);
        session_ = std::move(o.session_);
    }
    return *this;
}

void SessionLease::release() {
    if (!session_) return;
    common::decrement_gauge(session_->active_channels);
    common::decrement_gauge(handle_->active_ssh_channels);
    session_.reset();
    handle_.reset();
}

void SshNativeRelayGuard::record_close(CloseKind kind, std::string reason) {
    if (recorded_ || !lease_.session_ptr()) return;
    recorded_ = true;
    auto& route = lease_.handle().closes;
    auto& own = lease_.session().closes;
    (kind == CloseKind::Graceful ? route.graceful : route.error).fetch_add(1);
    (kind == CloseKind::Graceful ? own.graceful : own.error).fetch_add(1);
    {
        std::lock_guard lock(route.mutex);
        route.last_reason = reason;
    }
    std::lock_guard lock(own.mutex);
    own.last_reason = std::move(reason);
}

SshNativeRelayGuard::~SshNativeRelayGuard() {
    if (!lease_.session_ptr()) return;  // moved from
    record_close(CloseKind::Error, std::string(msg::dropped_close));
}

}  // namespace kestovarn::native
