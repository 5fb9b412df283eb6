// The option groups that a route's records share, each one record: the SSH access options
// (common/ssh_access.hpp, shared with the SSH client), the remote program (which
// executable serves the route on the host and how it gets there), the peer transport (how
// the route's bridges reach the peer node), the route tuning (reconnect timing and connect
// time-out) and the QUIC tuning of a route's links. The peer transport and the two tunings
// also come as written, each value optional.
// A record holding a group derives from it, so a holder passes a group on in one
// assignment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/quic_options.hpp"
#include "common/ssh_access.hpp"
#include "config/socket_addr.hpp"
#include "config/words.hpp"

namespace kestovarn::config {

using common::SshAccess;

constexpr std::uint64_t default_reconnect_delay_secs = 5;       // seconds
constexpr std::uint64_t default_reconnect_max_delay_secs = 60;  // seconds
constexpr std::uint64_t default_connect_timeout_secs = 30;      // seconds
inline constexpr SocketAddr default_remote_tcp = SocketAddr::v4({127, 0, 0, 1}, 19080);
inline constexpr SocketAddr default_remote_control = SocketAddr::v4({127, 0, 0, 1}, 19081);
constexpr std::string_view default_remote_name = "localhost";

struct RemoteProgram {
    std::optional<std::string> remote_path;
    std::optional<std::filesystem::path> remote_bin;
    DeployPolicy deploy = DeployPolicy::Auto;
    RemotePlatform remote_os = RemotePlatform::Auto;

    bool operator==(const RemoteProgram&) const = default;

    RemoteProgram& remote_program() { return *this; }
    const RemoteProgram& remote_program() const { return *this; }
};

// The peer transport: the transport choice, the direct transports' addresses, server name
// and credentials, and the upstream proxy the far side's egress uses.
struct PeerTransport {
    TransportMode remote_transport = TransportMode::Auto;
    SocketAddr remote_tcp = default_remote_tcp;
    SocketAddr remote_control = default_remote_control;
    std::optional<SocketAddr> remote_quic;
    bool allow_plain_tcp = false;
    std::optional<SocketAddr> remote_tls;
    std::optional<std::filesystem::path> remote_ca;
    std::string remote_name = std::string(default_remote_name);
    std::optional<std::filesystem::path> remote_client_cert;
    std::optional<std::filesystem::path> remote_client_key;
    std::optional<std::string> remote_token;
    std::optional<std::string> egress_proxy;

    bool operator==(const PeerTransport&) const = default;

    PeerTransport& peer_transport() { return *this; }
    const PeerTransport& peer_transport() const { return *this; }
};

// The peer transport as written (a settings table, `config profile-set`): each value absent
// unless given, the transport word checked only when it is applied.
struct PeerTransportChoice {
    std::optional<std::string> remote_transport;
    std::optional<SocketAddr> remote_tcp;
    std::optional<SocketAddr> remote_control;
    std::optional<SocketAddr> remote_quic;
    std::optional<bool> allow_plain_tcp;
    std::optional<SocketAddr> remote_tls;
    std::optional<std::filesystem::path> remote_ca;
    std::optional<std::string> remote_name;
    std::optional<std::filesystem::path> remote_client_cert;
    std::optional<std::filesystem::path> remote_client_key;
    std::optional<std::string> remote_token;
    std::optional<std::string> egress_proxy;

    bool operator==(const PeerTransportChoice&) const = default;

    PeerTransportChoice& peer_transport_choice() { return *this; }
    const PeerTransportChoice& peer_transport_choice() const { return *this; }
    // Each value `given` holds in place of this one's.
    void take_given(const PeerTransportChoice& given) {
        const auto take = [](auto& field, const auto& value) {
            if (value) field = value;
        };
        take(remote_transport, given.remote_transport);
        take(remote_tcp, given.remote_tcp);
        take(remote_control, given.remote_control);
        take(remote_quic, given.remote_quic);
        take(allow_plain_tcp, given.allow_plain_tcp);
        take(remote_tls, given.remote_tls);
        take(remote_ca, given.remote_ca);
        take(remote_name, given.remote_name);
        take(remote_client_cert, given.remote_client_cert);
        take(remote_client_key, given.remote_client_key);
        take(remote_token, given.remote_token);
        take(egress_proxy, given.egress_proxy);
    }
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
