// The controller status document: slots as workers, pool health in words, the route's
// connection, relay and frame counters, its pool and QUIC settings, the last errors.
// Keys are written in ascending byte order (nlohmann::json objects). Also the latency
// figure that every route status document writes the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestovarn::proxy {

struct ControllerState;

// Fixed labels of the QUIC implementation in use (ngtcp2 over a plain UDP socket).
inline constexpr std::string_view quic_udp_runtime_label = "ngtcp2 over asio udp socket";
inline constexpr std::string_view quic_packetization_label = "ngtcp2 packetization over asio udp datagrams";
inline constexpr std::string_view quic_udp_gso_source_label =
    "unknown: the ngtcp2 endpoint interface does not expose the effective UDP GSO capability";

nlohmann::json render_controller_status(const ControllerState& state);

// A latency (or duration, or size) figure: how many samples were taken, the last value
// and the largest; both values are absent until the first sample.
struct LatencyStat {
    std::uint64_t samples = 0;
    std::optional<std::uint64_t> last, max;

    // The recorded values, kept only once `samples` is not zero.
    static LatencyStat of(std::uint64_t samples, std::uint64_t last, std::uint64_t max = 0) {
        if (samples == 0) return {};
        return {samples, last, max};
    }
};

// Writes the figure under the keys given; an empty key is left out. Values absent are null.
void put_latency(nlohmann::json& doc, const LatencyStat& stat, std::string_view samples_key, std::string_view last_key,
                 std::string_view max_key = {});

}  // namespace kestovarn::proxy
