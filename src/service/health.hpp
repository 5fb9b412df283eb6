// The health checks of the service status report: small verdict records (ok, next_action,
// repair_action and the facts behind them) for the control endpoint, the transport
// listeners (TCP connect probes of at most 500 ms, QUIC never probed), config.toml, the
// route store, the installed program, and every recorded peer with its compatibility.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "service/options.hpp"

namespace kestovarn::service {

using namespace std::chrono_literals;

constexpr auto listener_probe_timeout = 500ms;
constexpr std::uint32_t current_config_schema = 1;
constexpr std::uint64_t current_route_store_version = 1;

namespace listener {
struct ControlEndpoint {
    std::string endpoint;
    std::optional<std::string> kind;  // "unix" or "tcp"
    std::optional<std::string> error;
};
struct PeerControlUnrecorded {
    std::string alias;  // the peer's, filled into the repair text
};
struct TcpProbe {
    std::string addr;
    std::optional<std::string> probe_addr;
    bool reachable = false;
    std::optional<std::string> error;
};
struct TcpListener {
    std::optional<TcpProbe> probe;  // none: not configured
};
struct QuicListener {
    std::optional<std::string> addr;
};
}  // namespace listener
using ListenerCheck = std::variant<listener::ControlEndpoint, listener::PeerControlUnrecorded, listener::TcpListener,
                                   listener::QuicListener>;
nlohmann::json listener_health_check(ListenerCheck check);

namespace config_state {
struct Missing {};
struct Loaded {
    std::uint32_t schema_version = 0;
    bool schema_recorded = false;
};
struct Unparseable {
    std::string error;
};
struct Unreadable {
    std::string error;
    bool exists = false;
};
}  // namespace config_state
struct ConfigFileCheck {
    std::string path;
    std::uint32_t current_schema_version = current_config_schema;
    std::variant<config_state::Missing, config_state::Loaded, config_state::Unparseable, config_state::Unreadable> state;
};
nlohmann::json config_file_health_check(ConfigFileCheck check);

namespace route_state {
struct Missing {};
struct Loaded {
    nlohmann::json document;
};
struct Unreadable {
    std::string error;
    bool exists = false;
};
}  // namespace route_state
struct RouteStoreCheck {
    std::string path;
    std::uint64_t current_version = current_route_store_version;
    std::variant<route_state::Missing, route_state::Loaded, route_state::Unreadable> state;
};
nlohmann::json route_store_health_check(RouteStoreCheck check);

nlohmann::json peer_refresh_check(std::vector<nlohmann::json> peers, bool config_available);

// Parses the endpoint text and labels its kind; connects nothing.
nlohmann::json endpoint_kind_label(const std::string& endpoint);
// The listener item of one configured (or absent) TCP listen address.
boost::asio::awaitable<nlohmann::json> probe_tcp_listener(std::optional<config::SocketAddr> address);

// The health object: config, route_store, binary, control, plain_tcp, tls_tcp, quic, peers.
boost::asio::awaitable<nlohmann::json> collect_service_health(const LocalServiceOptions& options);

}  // namespace kestovarn::service
