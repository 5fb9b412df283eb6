// The tuning record of every QUIC link (framed peer links and the quic-native plane):
// its defaults, caps and validation, its JSON and debug forms, and the QUIC platform
// profile that status reports embed. It lives here, below the transport, because
// configuration and the argument records hold it too; its mapping onto QUIC settings
// lives with the QUIC engine (transport/quic/config.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestovarn::common {

// Caps applied silently by validate_quic_transport_options.
inline constexpr std::uint32_t quic_max_bidi_streams_cap = 4096;           // streams
inline constexpr std::uint32_t quic_stream_receive_window_cap = 67108864;  // bytes (64 MiB)
inline constexpr std::uint32_t quic_receive_window_cap = 268435456;        // bytes (256 MiB)
inline constexpr std::uint64_t quic_keep_alive_interval_secs_cap = 300;    // s
inline constexpr std::uint64_t quic_idle_timeout_secs_cap = 3600;          // s

struct QuicTransportOptions {
    std::uint32_t max_bidi_streams = 256;           // streams
    std::uint32_t stream_receive_window = 2097152;  // bytes
    std::uint32_t receive_window = 16777216;        // bytes
    std::uint64_t keep_alive_interval_secs = 10;    // seconds
    std::uint64_t idle_timeout_secs = 60;           // seconds

    bool operator==(const QuicTransportOptions&) const = default;

    // The values as they stand (never validated); keys print sorted.
    nlohmann::json to_json() const;
    // "QuicTransportOptions { max_bidi_streams: 256, ... }"
    std::string debug_text() const;
};

// The clamped copy, or common::Error naming the first field that is zero
// ("quic_max_bidi_streams must be greater than zero", ...).
QuicTransportOptions validate_quic_transport_options(const QuicTransportOptions& options);

// How QUIC runs on this machine, as the quic-native runtime reports it.
struct QuicPlatformProfile {
    std::string platform_os;
    std::string platform_arch;
    std::string udp_runtime;
    std::optional<bool> udp_gso;  // absent: the runtime cannot tell
    std::string udp_gso_source;
    std::string packetization;
    QuicTransportOptions transport_options;

    nlohmann::json to_json() const;
};

}  // namespace kestovarn::common
