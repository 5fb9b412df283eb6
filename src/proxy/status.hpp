// The controller status document: slots as workers, pool health in words, the route's
// connection, relay and frame counters, its pool and QUIC settings, the last errors.
// Keys are written in ascending byte order (nlohmann::json objects).
#pragma once

#include <nlohmann/json.hpp>

namespace kestovarn::proxy {

struct ControllerState;

// Fixed labels of the QUIC implementation in use (ngtcp2 over a plain UDP socket).
inline constexpr std::string_view quic_udp_runtime_label = "ngtcp2 over asio udp socket";
inline constexpr std::string_view quic_packetization_label = "ngtcp2 packetization over asio udp datagrams";
inline constexpr std::string_view quic_udp_gso_source_label =
    "unknown: the ngtcp2 endpoint interface does not expose the effective UDP GSO capability";

nlohmann::json render_controller_status(const ControllerState& state);

}  // namespace kestovarn::proxy
