#include "proxy/controller_state.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/use_tuple.hpp"
#include "transport/peer_stream.hpp"

namespace kestovarn::proxy {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;

constexpr common::QuicTransportOptions quic_caps{4096, 67108864, 268435456, 300, 3600};

std::optional<std::string> tls_auth_label(const ProxySettings& s) {
    if (s.remote_transport != config::TransportMode::TlsTcp) return std::nullopt;
    const bool cert = s.remote_client_cert.has_value(), key = s.remote_client_key.has_value();
    if (cert && key) return "mutual_tls";
    if (!cert && !key) return "server_auth";
    return "invalid_client_auth_config";
}

std::vector<std::shared_ptr<SlotLoad>> make_loads(std::uint64_t n) {
    std::vector<std::shared_ptr<SlotLoad>> loads;
    for (std::uint64_t i = 0; i < n; ++i) loads.push_back(std::make_shared<SlotLoad>());
    return loads;
}

bool shutting_down(const ControllerState& s) { return s.shutdown_requested.load(std::memory_order_acquire); }

// Labels of a slot's live bridge by negotiated protocol, in TransportProtocol order.
constexpr std::array<std::string_view, 7> bridge_mode_labels = {
    "ssh-native", "quic-native", "quic-framed", "tls-kvn-framed", "plain-kvn-framed", "ssh-direct-kvn", "ssh-exec-kvn",
};

std::string bridge_mode(protocol::TransportProtocol p) {
    return std::string(bridge_mode_labels[static_cast<std::size_t>(p)]);
}

// A slot with no live link carries no streams.
void reset_load(ControllerState& state, std::uint64_t slot) {
    if (SlotLoad* load = slot_load(state, slot)) store<std::uint64_t>(load->active_streams, 0);
}

}  // namespace

std::uint64_t saturating_ms(Clock::duration d) {
    if (d.count() < 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<std::uint64_t>(ms);
}

common::QuicTransportOptions normalized_quic_options(const common::QuicTransportOptions& o) {
    if (o.max_bidi_streams == 0 || o.stream_receive_window == 0 || o.receive_window == 0 ||
        o.keep_alive_interval_secs == 0 || o.idle_timeout_secs == 0)
        return {};
    return {std::min(o.max_bidi_streams, quic_caps.max_bidi_streams),
            std::min(o.stream_receive_window, quic_caps.stream_receive_window),
            std::min(o.receive_window, quic_caps.receive_window),
            std::min(o.keep_alive_interval_secs, quic_caps.keep_alive_interval_secs),
            std::min(o.idle_timeout_secs, quic_caps.idle_timeout_secs)};
}

ControllerState::ControllerState(const ProxySettings& s)
    : settings(s),
      pool_size(std::max<std::uint64_t>(s.transport_pool_size, 1)),
      quic_options(normalized_quic_options(s.quic)),
      tls_peer_auth_mode(tls_auth_label(s)),
      pool_policy(s.pool_policy),
      workload_hint(s.workload_hint),
      egress_proxy(s.egress_proxy),
      reconnect_enabled(!s.no_reconnect),
      started_at(Clock::now()),
      bridges(pool_size),
      slot_loads(make_loads(pool_size)),
      slot_changed(std::make_unique<Notify>()),
      shutdown_signal(std::make_unique<Notify>()) {
    for (std::uint64_t i = 0; i < pool_size; ++i) slots.push_back(make_slot(i));
}

ControllerState::~ControllerState() = default;

std::uint32_t ControllerState::record_connect_attempt(std::uint64_t slot) {
    const std::uint32_t attempt = connect_attempts.fetch_add(1, std::memory_order_relaxed) + 1;
    update_slot(*this, slot, [](BridgeSlot& r) {
        ++r.connect_attempts;
        r.last_event = "connecting bridge";
    });
    return attempt;
}

std::uint32_t ControllerState::record_connected(std::uint64_t slot, const transport::PeerLink& link) {
    const std::string mode = bridge_mode(link.protocol);
    const std::uint32_t generation = generation_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    set_candidate_failures(*this, {});
    add(successful_connects);
    if (link.channel_open_ms) {
        add(ssh_direct_channel_open_samples);
        store(last_ssh_direct_channel_open_latency_ms, *link.channel_open_ms);
    }
    if (link.handshake_ms) {
        add(kvn_peer_handshake_samples);
        store(last_kvn_peer_handshake_latency_ms, *link.handshake_ms);
    }
    set_last_bridge_error(*this, std::nullopt);
    update_slot(*this, slot, [&](BridgeSlot& r) {
        r.connected = true;
        r.generation = generation;
        ++r.successful_connects;
        r.consecutive_failures = 0;
        r.last_error.reset();
        r.selected_protocol = mode;
        r.last_successful_protocol = mode;
        r.last_event = "bridge connected";
        r.last_connected_at = Clock::now();
        r.last_failure_at.reset();
    });
    reset_load(*this, slot);
    return generation;
}

void ControllerState::record_disconnected(std::uint64_t slot) {
    update_slot(*this, slot, [](BridgeSlot& r) {
        r.connected = false;
        r.selected_protocol.reset();
        ++r.disconnects;
        r.last_event = "bridge disconnected";
        r.last_disconnected_at = Clock::now();
    });
    reset_load(*this, slot);
}

void ControllerState::record_connect_failure(std::uint64_t slot, const std::string& text,
                                             std::optional<std::vector<TransportCandidateFailure>> candidates,
                                             bool needs_peer_update) {
    add(failed_connects);
    set_last_bridge_error(*this, text, needs_peer_update);
    update_slot(*this, slot, [&](BridgeSlot& r) {
        r.connected = false;
        r.selected_protocol.reset();
        ++r.failed_connects;
        ++r.consecutive_failures;
        r.last_error = text;
        r.last_event = "bridge connect failed";
        r.last_disconnected_at = r.last_failure_at = Clock::now();
    });
    reset_load(*this, slot);
    if (candidates) set_candidate_failures(*this, std::move(*candidates));
}

std::shared_ptr<ControllerState> new_controller_state(const ProxySettings& settings) {
    return std::make_shared<ControllerState>(settings);
}

SlotLoad* slot_load(ControllerState& state, std::uint64_t slot) {
    return slot < state.slot_loads.size() ? state.slot_loads[slot].get() : nullptr;
}

asio::awaitable<SelectedBridge> select_bridge_for_stream(std::shared_ptr<ControllerState> state) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + bridge_wait_timeout;
    for (;;) {
        auto changed = state->slot_changed->ticket();
        auto stop = state->shutdown_signal->ticket();
        struct Candidate {
            std::uint64_t slot;
            std::uint64_t load;
            std::shared_ptr<RemoteBridge> bridge;
        };
        std::vector<Candidate> candidates;
        {
            std::lock_guard b(state->bridges_mutex);
            std::lock_guard s(state->slots_mutex);
            for (std::uint64_t i = 0; i < state->bridges.size(); ++i) {
                if (!state->bridges[i] || i >= state->slots.size() || !state->slots[i].connected) continue;
                const SlotLoad* l = slot_load(*state, i);
                candidates.push_back({i, l ? load(l->active_streams) + load(l->opening) : 0, state->bridges[i]});
            }
        }
        if (!candidates.empty()) {
            std::uint64_t least = UINT64_MAX;
            for (const auto& c : candidates) least = std::min(least, c.load);
            std::erase_if(candidates, [&](const Candidate& c) { return c.load != least; });
            const std::uint32_t k = state->selection_counter.fetch_add(1, std::memory_order_relaxed);
            auto& chosen = candidates[k % candidates.size()];
            co_return SelectedBridge{std::move(chosen.bridge), chosen.slot};
        }
        if (!state->reconnect_enabled) throw Error(std::string(msg_bridge_not_connected));
        if (shutting_down(*state)) throw Error(std::string(msg_shutting_down));
        asio::steady_timer timer(ex, deadline);
        auto r = co_await (state->slot_changed->wait(changed) || state->shutdown_signal->wait(stop) || timer.async_wait(common::use_tuple));
        if (r.index() == 1 || shutting_down(*state)) throw Error(std::string(msg_shutting_down));
        if (r.index() == 2)
            throw Error(fmt::format(fmt::runtime(msg_bridge_wait_timeout), bridge_wait_timeout.count()));
    }
}

void publish_bridge(ControllerState& state, std::uint64_t slot, std::shared_ptr<RemoteBridge> bridge) {
    std::shared_ptr<RemoteBridge> previous;
    {
        std::lock_guard lock(state.bridges_mutex);
        if (state.bridges.size() <= slot) state.bridges.resize(slot + 1);
        previous = std::exchange(state.bridges[slot], std::move(bridge));
    }
    state.slot_changed->notify_all();
}

std::size_t connected_bridge_count(const ControllerState& state) {
    std::lock_guard lock(state.bridges_mutex);
    return static_cast<std::size_t>(std::count_if(state.bridges.begin(), state.bridges.end(),
                                                  [](const auto& b) { return b != nullptr; }));
}

asio::awaitable<void> wait_for_initial_bridge(std::shared_ptr<ControllerState> state, std::uint64_t timeout_secs) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, Clock::now() + std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1)));
    for (;;) {
        auto changed = state->slot_changed->ticket();
        auto stop = state->shutdown_signal->ticket();
        if (connected_bridge_count(*state) >= 1) co_return;
        if (!state->reconnect_enabled && load(state->failed_connects) >= state->pool_size) {
            std::optional<std::string> last;
            {
                std::lock_guard lock(state->texts_mutex);
                last = state->last_bridge_error;
            }
            throw Error(last_bridge_error_or_default(last));
        }
        if (shutting_down(*state)) throw Error(std::string(msg_shutting_down));
        auto r = co_await (state->slot_changed->wait(changed) || state->shutdown_signal->wait(stop) || timer.async_wait(common::use_tuple));
        if (r.index() == 1 || shutting_down(*state)) throw Error(std::string(msg_shutting_down));
        if (r.index() == 2) throw Error(std::string(msg_initial_bridge_timeout));
    }
}

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<ControllerState> state) {
    auto ticket = state->shutdown_signal->ticket();
    if (shutting_down(*state)) co_return;
    co_await state->shutdown_signal->wait(ticket);
}

void request_shutdown(ControllerState& state) {
    state.shutdown_requested.store(true, std::memory_order_release);
    state.shutdown_signal->notify_all();
    state.slot_changed->notify_all();
}

void set_last_bridge_error(ControllerState& state, std::optional<std::string> text, bool needs_peer_update) {
    std::lock_guard lock(state.texts_mutex);
    state.last_bridge_error = std::move(text);
    state.last_bridge_needs_peer_update = needs_peer_update;
}

void set_candidate_failures(ControllerState& state, std::vector<TransportCandidateFailure> failures) {
    std::lock_guard lock(state.texts_mutex);
    state.candidate_failures = std::move(failures);
}

void record_tcp_open_failure(ControllerState& state, std::string text) {
    add(state.tcp_open_failures);
    std::lock_guard lock(state.texts_mutex);
    state.last_tcp_open_error = std::move(text);
}

std::string last_bridge_error_or_default(const std::optional<std::string>& text) {
    return text ? *text : std::string(msg_bridge_not_connected);
}

}  // namespace kestovarn::proxy
