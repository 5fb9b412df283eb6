// The tuning record of every QUIC link (framed peer links and the quic-native plane).
// It lives here, below the transport, because configuration and the argument records
// hold it too; its mapping onto QUIC settings lives with the QUIC engine.
#pragma once

#include <cstdint>

namespace kestovarn::common {

struct QuicTransportOptions {
    std::uint32_t max_bidi_streams = 256;                // streams
    std::uint32_t stream_receive_window = 2097152;       // bytes
    std::uint32_t receive_window = 16777216;             // bytes
    std::uint64_t keep_alive_interval_secs = 10;         // seconds
    std::uint64_t idle_timeout_secs = 60;                // seconds

    bool operator==(const QuicTransportOptions&) const = default;
};

}  // namespace kestovarn::common
