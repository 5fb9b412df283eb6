// RouteArgs: everything the `route` command gathers about one route between this machine
// and a peer node; it travels to the daemon inside node control requests (never stored).
// Writers: a value with sorted keys and an object in declaration order; readers: JSON
// text and a parsed value, each taking null as no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "config/option_groups.hpp"
#include "records/words.hpp"

namespace kestovarn::records {

inline constexpr std::string_view route_args_name = "RouteArgs";
inline constexpr std::size_t route_args_field_count = 49;

// The option groups first (config/option_groups.hpp). The group's `port` is the SSH port
// (JSON key "ssh_port"); the route's listener port is `listen_port` (key "port").
struct RouteArgs : config::SshAccess, config::RemoteProgram, config::RouteTimingChoice, config::QuicTuningChoice {
    using Path = std::filesystem::path;

    std::string target;
    RouteDirection direction = RouteDirection::LocalUsesRemote;
    ConnectMode connect_mode = ConnectMode::Auto;
    std::uint16_t listen_port = 0;
    IpAddr bind;
    std::optional<TcpTarget> tcp_target;
    std::string endpoint;
    std::optional<std::string> token;
    TransportMode remote_transport = TransportMode::Auto;
    std::optional<SocketAddr> remote_tcp;
    std::optional<SocketAddr> remote_control;
    std::optional<SocketAddr> remote_quic;
    std::optional<SocketAddr> remote_tls;
    std::optional<Path> remote_ca;
    std::string remote_name;
    std::optional<std::string> remote_token;
    std::optional<std::string> egress_proxy;
    std::optional<std::uint64_t> transport_pool_size;
    std::optional<WorkloadHint> workload_hint;
    std::optional<std::uint64_t> ssh_session_pool_size;
    bool no_reconnect = false;
    std::optional<SocketAddr> local_peer;
    bool allow_plain_tcp = false;
    std::optional<std::string> id;
    bool volatile_ = false;  // JSON key "volatile"
    bool dry_run = false;
    bool explain = false;
    bool json = false;

    bool operator==(const RouteArgs&) const = default;

    // Null gives none; errors from text carry the position.
    static std::optional<RouteArgs> from_json_text(common::json::TextReader& reader);
    static std::optional<RouteArgs> from_value(const nlohmann::json& value);
    // The record from any input (null refused).
    static RouteArgs read(common::json::Input& in);
};

// All 49 keys, none as null. Throws "path contains invalid UTF-8 characters".
nlohmann::json route_args_value(const RouteArgs& args);
nlohmann::ordered_json route_args_text_object(const RouteArgs& args);

}  // namespace kestovarn::records
