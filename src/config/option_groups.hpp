// The option groups that a route's records share, each one record: the SSH access options
// (common/ssh_access.hpp, shared with the SSH client), the remote program (which
// executable serves the route on the host and how it gets there), the route tuning
// (reconnect timing and connect time-out) and the QUIC tuning of a route's links. The two
// tunings also come as written, each value optional, with the merge onto settled values.
// A record holding a group derives from it, so a holder passes a group on in one
// assignment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/quic_options.hpp"
#include "common/ssh_access.hpp"
#include "config/words.hpp"

namespace kestovarn::config {

using common::SshAccess;

constexpr std::uint64_t default_reconnect_delay_secs = 5;       // seconds
constexpr std::uint64_t default_reconnect_max_delay_secs = 60;  // seconds
constexpr std::uint64_t default_connect_timeout_secs = 30;      // seconds

struct RemoteProgram {
    std::optional<std::string> remote_path;
    std::optional<std::filesystem::path> remote_bin;
    DeployPolicy deploy = DeployPolicy::Auto;
    RemotePlatform remote_os = RemotePlatform::Auto;

    bool operator==(const RemoteProgram&) const = default;

    RemoteProgram& remote_program() { return *this; }
    const RemoteProgram& remote_program() const { return *this; }
};

struct RouteTuning {
    std::uint64_t reconnect_delay_secs = default_reconnect_delay_secs;
    std::uint64_t reconnect_max_delay_secs = default_reconnect_max_delay_secs;
    std::uint64_t connect_timeout_secs = default_connect_timeout_secs;
    bool no_reconnect = false;

    bool operator==(const RouteTuning&) const = default;

    RouteTuning& route_tuning() { return *this; }
    const RouteTuning& route_tuning() const { return *this; }
};

// The reconnect timing as written (a settings table, a route request): each value absent
// unless given. `no_reconnect` stays a switch of each holder's own.
struct RouteTimingChoice {
    std::optional<std::uint64_t> reconnect_delay_secs;      // seconds
    std::optional<std::uint64_t> reconnect_max_delay_secs;  // seconds
    std::optional<std::uint64_t> connect_timeout_secs;      // seconds

    bool operator==(const RouteTimingChoice&) const = default;

    // `base` with each given value in place of its own.
    RouteTuning route_tuning_over(RouteTuning base) const {
        if (reconnect_delay_secs) base.reconnect_delay_secs = *reconnect_delay_secs;
        if (reconnect_max_delay_secs) base.reconnect_max_delay_secs = *reconnect_max_delay_secs;
        if (connect_timeout_secs) base.connect_timeout_secs = *connect_timeout_secs;
        return base;
    }
};

// The QUIC tuning as a route's records hold it: settled values, defaults as in
// common::QuicTransportOptions.
struct QuicTuning {
    std::uint32_t quic_max_bidi_streams = common::QuicTransportOptions{}.max_bidi_streams;
    std::uint32_t quic_stream_receive_window = common::QuicTransportOptions{}.stream_receive_window;  // bytes
    std::uint32_t quic_receive_window = common::QuicTransportOptions{}.receive_window;                // bytes
    std::uint64_t quic_keep_alive_interval_secs = common::QuicTransportOptions{}.keep_alive_interval_secs;
    std::uint64_t quic_idle_timeout_secs = common::QuicTransportOptions{}.idle_timeout_secs;

    bool operator==(const QuicTuning&) const = default;

    // The five values as the options record (unchecked, as stored).
    common::QuicTransportOptions quic_options() const {
        return {quic_max_bidi_streams, quic_stream_receive_window, quic_receive_window, quic_keep_alive_interval_secs,
                quic_idle_timeout_secs};
    }
    void set_quic_options(const common::QuicTransportOptions& o) {
        quic_max_bidi_streams = o.max_bidi_streams;
        quic_stream_receive_window = o.stream_receive_window;
        quic_receive_window = o.receive_window;
        quic_keep_alive_interval_secs = o.keep_alive_interval_secs;
        quic_idle_timeout_secs = o.idle_timeout_secs;
    }
};

// The QUIC tuning as written (a settings table, a command line, a route request): each
// value absent unless given.
struct QuicTuningChoice {
    std::optional<std::uint32_t> quic_max_bidi_streams;
    std::optional<std::uint32_t> quic_stream_receive_window;     // bytes
    std::optional<std::uint32_t> quic_receive_window;            // bytes
    std::optional<std::uint64_t> quic_keep_alive_interval_secs;  // seconds
    std::optional<std::uint64_t> quic_idle_timeout_secs;         // seconds

    bool operator==(const QuicTuningChoice&) const = default;

    QuicTuningChoice& quic_choice() { return *this; }
    const QuicTuningChoice& quic_choice() const { return *this; }
    // `base` with each given value in place of its own.
    common::QuicTransportOptions quic_options_over(common::QuicTransportOptions base) const {
        if (quic_max_bidi_streams) base.max_bidi_streams = *quic_max_bidi_streams;
        if (quic_stream_receive_window) base.stream_receive_window = *quic_stream_receive_window;
        if (quic_receive_window) base.receive_window = *quic_receive_window;
        if (quic_keep_alive_interval_secs) base.keep_alive_interval_secs = *quic_keep_alive_interval_secs;
        if (quic_idle_timeout_secs) base.idle_timeout_secs = *quic_idle_timeout_secs;
        return base;
    }
    // Each value `given` holds in place of this one's.
    void take_given(const QuicTuningChoice& given) {
        if (given.quic_max_bidi_streams) quic_max_bidi_streams = given.quic_max_bidi_streams;
        if (given.quic_stream_receive_window) quic_stream_receive_window = given.quic_stream_receive_window;
        if (given.quic_receive_window) quic_receive_window = given.quic_receive_window;
        if (given.quic_keep_alive_interval_secs) quic_keep_alive_interval_secs = given.quic_keep_alive_interval_secs;
        if (given.quic_idle_timeout_secs) quic_idle_timeout_secs = given.quic_idle_timeout_secs;
    }
};

}  // namespace kestovarn::config
