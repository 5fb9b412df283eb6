// The shared state of one framed-bridge route: its bridge slots and their records, the
// per-slot loads by which new streams choose a bridge, the route's counters and last
// texts, and the shutdown flag with its signals. Every task of the route holds it.
// Locks are plain mutexes held only to copy or replace a value, never across a wait.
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

#include "common/quic_options.hpp"
#include "proxy/counters.hpp"
#include "proxy/settings.hpp"

namespace kestovarn::common {
class Notify;
}  // namespace kestovarn::common

namespace kestovarn::transport {
struct PeerLink;
}  // namespace kestovarn::transport

namespace kestovarn::proxy {

class RemoteBridge;
using common::Notify;

using Clock = std::chrono::steady_clock;

// Bound on a stream's wait for a connected bridge, the same as the open's answer wait.
constexpr std::chrono::seconds bridge_wait_timeout{30};

inline constexpr std::string_view msg_bridge_not_connected = "remote bridge is not connected";
inline constexpr std::string_view msg_shutting_down = "proxy is shutting down";
inline constexpr std::string_view msg_initial_bridge_timeout = "timed out waiting for initial remote bridge";
inline constexpr std::string_view msg_bridge_wait_timeout = "timed out waiting for a connected remote bridge after {}s";

struct TransportCandidateFailure {
    std::string protocol;
    std::string error;
};

struct BridgeSlot {
    std::uint64_t slot = 0;
    bool connected = false;
    std::uint32_t generation = 0;
    std::optional<std::string> selected_protocol;
    std::optional<std::string> last_successful_protocol;
    std::optional<std::string> last_error;
    std::optional<std::string> last_event;
    std::optional<Clock::time_point> last_connected_at;
    std::optional<Clock::time_point> last_disconnected_at;
    std::optional<Clock::time_point> last_failure_at;
    std::uint64_t connect_attempts = 0;
    std::uint64_t successful_connects = 0;
    std::uint64_t failed_connects = 0;
    std::uint64_t disconnects = 0;
    std::uint64_t consecutive_failures = 0;
};

inline BridgeSlot make_slot(std::uint64_t number) {
    BridgeSlot s;
    s.slot = number;
    return s;
}

struct SlotLoad {
    std::atomic<std::uint64_t> active_streams{0};
    // Streams given to this slot whose open is not answered yet. Not reported; counted
    // with `active_streams` when choosing a slot, so a burst of opens spreads over the
    // links instead of piling onto those whose opens are still on their way.
    std::atomic<std::uint64_t> opening{0};
    std::atomic<std::uint64_t> bytes_client_to_remote{0};
    std::atomic<std::uint64_t> bytes_remote_to_client{0};
};

std::uint64_t saturating_ms(Clock::duration d);

struct ControllerState {
    explicit ControllerState(const ProxySettings& settings);
    ~ControllerState();

    // A bridge slot's record, load and the route's counters through one attempt of the
    // slot: started (the route's attempt number returned), its link up (the link's
    // generation returned), the link ended, or the connect failed with `text` (and, for
    // an auto connect, the failures of its candidates).
    std::uint32_t record_connect_attempt(std::uint64_t slot);
    std::uint32_t record_connected(std::uint64_t slot, const transport::PeerLink& link);
    void record_disconnected(std::uint64_t slot);
    void record_connect_failure(std::uint64_t slot, const std::string& text,
                                std::optional<std::vector<TransportCandidateFailure>> candidates,
                                bool needs_peer_update = false);

    const ProxySettings settings;
    const std::uint64_t pool_size;
    const common::QuicTransportOptions quic_options;
    const std::optional<std::string> tls_peer_auth_mode;
    const std::optional<std::string> pool_policy;
    const std::optional<std::string> workload_hint;
    const std::optional<std::string> egress_proxy;
    const bool reconnect_enabled;
    const Clock::time_point started_at;

    // Lock order when both are held: bridges_mutex, then slots_mutex.
    mutable std::mutex bridges_mutex;
    std::vector<std::shared_ptr<RemoteBridge>> bridges;
    mutable std::mutex slots_mutex;
    std::vector<BridgeSlot> slots;
    const std::vector<std::shared_ptr<SlotLoad>> slot_loads;

    std::unique_ptr<Notify> slot_changed;
    std::unique_ptr<Notify> shutdown_signal;
    std::atomic<bool> shutdown_requested{false};

    std::atomic<std::uint64_t> tcp_open_attempts{0}, tcp_open_successes{0}, tcp_open_failures{0};
    std::atomic<std::uint64_t> last_tcp_open_latency_ms{0};
    std::atomic<std::uint64_t> ssh_direct_channel_open_samples{0}, last_ssh_direct_channel_open_latency_ms{0};
    std::atomic<std::uint64_t> kvn_peer_handshake_samples{0}, last_kvn_peer_handshake_latency_ms{0};
    std::atomic<std::uint64_t> bytes_client_to_remote{0}, bytes_remote_to_client{0};
    std::atomic<std::uint64_t> kvn_tcp_relay_samples{0}, last_kvn_tcp_relay_duration_ms{0};
    std::atomic<std::uint64_t> last_kvn_tcp_client_to_remote_bytes{0}, last_kvn_tcp_remote_to_client_bytes{0};
    std::atomic<std::uint32_t> selection_counter{0}, generation_counter{0};
    std::atomic<std::uint32_t> connect_attempts{0}, successful_connects{0}, failed_connects{0};
    std::atomic<std::uint32_t> active_tcp{0}, total_tcp{0};

    // The last texts share one lock, held only to replace or copy one of them.
    mutable std::mutex texts_mutex;
    std::optional<std::string> last_tcp_open_error;
    std::optional<std::string> last_kvn_tcp_relay_close_reason;
    std::optional<std::string> last_bridge_error;
    // The last failed connect named a node of an earlier handshake, which an update repairs.
    bool last_bridge_needs_peer_update = false;
    std::vector<TransportCandidateFailure> candidate_failures;
    // Without reconnect: the slots whose manager has exited, and why the last one's bridge
    // ended; once every slot's has, the proxy ends with that error.
    std::atomic<std::uint64_t> exited_slots{0};
    std::optional<std::string> bridges_ended_error;
};

std::shared_ptr<ControllerState> new_controller_state(const ProxySettings& settings);

// The route's QUIC options as status shows them: all five defaults when any is 0,
// otherwise each capped at its maximum.
common::QuicTransportOptions normalized_quic_options(const common::QuicTransportOptions& options);

struct SelectedBridge {
    std::shared_ptr<RemoteBridge> bridge;
    std::uint64_t slot = 0;
};

// Least-loaded connected bridge, equal loads taken in turn. Without a bridge: fails at
// once when reconnecting is disabled, else waits (bounded by bridge_wait_timeout).
boost::asio::awaitable<SelectedBridge> select_bridge_for_stream(std::shared_ptr<ControllerState> state);
void publish_bridge(ControllerState& state, std::uint64_t slot, std::shared_ptr<RemoteBridge> bridge);
std::size_t connected_bridge_count(const ControllerState& state);
boost::asio::awaitable<void> wait_for_initial_bridge(std::shared_ptr<ControllerState> state,
                                                     std::uint64_t timeout_secs);
boost::asio::awaitable<void> wait_for_shutdown(std::shared_ptr<ControllerState> state);
void request_shutdown(ControllerState& state);

void set_last_bridge_error(ControllerState& state, std::optional<std::string> text, bool needs_peer_update = false);
void set_candidate_failures(ControllerState& state, std::vector<TransportCandidateFailure> failures);
void record_tcp_open_failure(ControllerState& state, std::string text);
std::string last_bridge_error_or_default(const std::optional<std::string>& text);

// Runs `fn` on the slot's record under the lock, appending records up to it if needed.
template <class F>
void update_slot(ControllerState& state, std::uint64_t slot, F&& fn) {
    std::lock_guard lock(state.slots_mutex);
    while (state.slots.size() <= slot) state.slots.push_back(make_slot(state.slots.size()));
    fn(state.slots[slot]);
}

SlotLoad* slot_load(ControllerState& state, std::uint64_t slot);

}  // namespace kestovarn::proxy
