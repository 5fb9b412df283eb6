// The JSON forms shared by the argument records: the enumeration words (written word and
// every accepted spelling), the fixed TCP target, socket and IP addresses as strings, and
// the JSON of a TCP target. Reading follows the strict reader of
// common/json_decode.hpp; the settings-word parsers of config.toml are in config/words.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "common/json_encode.hpp"
#include "config/socket_addr.hpp"
#include "config/words.hpp"

namespace kestovarn::records {

using config::DeployPolicy;
using config::RemotePlatform;
using config::SocketAddr;
using config::TcpTarget;
using config::TransportMode;
using config::WorkloadHint;

enum class ConnectMode : std::uint8_t { Auto, Direct, ReverseLink };
enum class RouteDirection : std::uint8_t { LocalUsesRemote, RemoteUsesLocal };

inline constexpr std::string_view invalid_socket_address_message = "invalid socket address syntax";
inline constexpr std::string_view invalid_ip_address_message = "invalid IP address syntax";
inline constexpr std::string_view expect_socket_address = "socket address";
inline constexpr std::string_view expect_ip_address = "IP address";

// An IP address without port: dotted IPv4 or IPv6 (no brackets, no zone).
struct IpAddr {
    SocketAddr::Family family = SocketAddr::Family::V4;
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<IpAddr> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const IpAddr&) const = default;
};

// The JSON spelling tables, in variant order.
const common::json::WordTable& transport_mode_words();
const common::json::WordTable& remote_platform_words();
const common::json::WordTable& deploy_policy_words();
const common::json::WordTable& workload_hint_words();
const common::json::WordTable& connect_mode_words();
const common::json::WordTable& route_direction_words();

std::string_view word_of(ConnectMode mode);
std::string_view word_of(RouteDirection direction);
using config::word_of;

TransportMode read_transport_mode(common::json::Input& in);
RemotePlatform read_remote_platform(common::json::Input& in);
DeployPolicy read_deploy_policy(common::json::Input& in);
WorkloadHint read_workload_hint(common::json::Input& in);
ConnectMode read_connect_mode(common::json::Input& in);
RouteDirection read_route_direction(common::json::Input& in);
// An object {"host", "port"} (other keys skipped) or a two-element array.
TcpTarget read_tcp_target(common::json::Input& in);
// A string holding a numeric socket address; anything else "invalid socket address syntax".
SocketAddr read_socket_addr(common::json::Input& in);
IpAddr read_ip_addr(common::json::Input& in);

// {"host": text, "port": number}
template <class J>
J tcp_target_json(const TcpTarget& t) {
    J obj = J::object();
    common::json::value_map_put_str(obj, "host", t.host);
    common::json::value_map_put_u16(obj, "port", t.port);
    return obj;
}

// Field-table helper: decode into member M with reader R.
template <class T, auto M, auto R>
void set_field(T& record, common::json::Input& in) {
    record.*M = R(in);
}

}  // namespace kestovarn::records
