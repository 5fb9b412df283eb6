// The five files a remote installation gives the remote node before its program and
// service are in place (config.toml, peer_state.json, install_report.json, health.json,
// routes.json): their texts, the self-checks run on them before anything is sent, and the
// remote command that writes each one into the remote data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/socket_addr.hpp"
#include "config/words.hpp"

namespace kestovarn::deploy {

// The kinds of remote file the write command knows, in their fixed order.
enum class ArtifactKind : std::uint8_t {
    config_toml,
    peer_state_json,
    install_report_json,
    health_json,
    routes_json,
    settings_json,
    server_env_setup,
    brackwell_status_json,
};
std::string_view artifact_file_name(ArtifactKind kind);

inline constexpr std::string_view peer_state_schema = "kestovarn_peer_state.v1";
inline constexpr std::string_view install_report_schema = "kestovarn_remote_install.v1";
inline constexpr std::string_view health_schema = "kestovarn_peer_health.v1";
inline constexpr std::string_view json_error_schema = "kestovarn_json_error.v1";
inline constexpr std::string_view empty_routes_json = "{\"version\":1,\"routes\":[]}\n";

struct RemoteInstallInputs {
    std::string node_id;
    std::string node_name;
    std::string token;
    config::SocketAddr transport;
    config::SocketAddr control;
    std::uint64_t created_at_unix = 0;  // unix seconds, shared by every file
    std::optional<std::string> local_node_id, local_node_name, local_control_endpoint;
    std::optional<config::SocketAddr> local_transport;
};

// A TOML basic string (config::toml_string's basic form): always double-quoted, since the
// defaults probe finds node_id and node_name by scanning for key = "value" lines.
std::string toml_basic_string(std::string_view text);

std::string remote_config_toml(const RemoteInstallInputs& in);
std::string bootstrap_peer_section(const std::string& local_node_id, const std::optional<std::string>& local_node_name,
                                   const std::optional<std::string>& local_control_endpoint,
                                   const std::optional<config::SocketAddr>& local_transport);

struct RemoteStateDocuments {
    std::string peer_state;
    std::string install_report;
    std::string health;
};
RemoteStateDocuments remote_state_documents(const RemoteInstallInputs& in);
// The same documents once an installation that began writing them ended in failure:
// state "failed", `last_error` the error, and in install_report.json the phase that failed.
RemoteStateDocuments remote_failure_documents(const config::SocketAddr& transport, const config::SocketAddr& control,
                                              std::string_view service_manager, std::string_view failed_phase,
                                              std::string_view error, std::uint64_t updated_at_unix);

// Compact JSON with sorted keys and one line feed.
std::string json_document_line(const nlohmann::json& value);

// Throw the self-check messages.
void check_remote_state_document(std::string_view file_name, std::string_view text, std::string_view expected_schema);
void check_routes_json(std::string_view text);

using RemoteArtifact = std::pair<ArtifactKind, std::string>;
std::vector<RemoteArtifact> remote_install_artifacts(std::string config_text, RemoteStateDocuments state,
                                                     std::string routes_text);

// The remote command that reads `contents` from its standard input and puts it in the
// remote data directory once all of it arrived; routes.json is never replaced, config.toml
// is backed up first (POSIX hosts).
std::string remote_file_write_command(ArtifactKind kind, config::RemotePlatform remote_os, std::string_view contents);
// The same without the routes guard and the backup (the workflow's report writes).
std::string remote_file_plain_write_command(ArtifactKind kind, config::RemotePlatform remote_os,
                                            std::string_view contents);

}  // namespace kestovarn::deploy
