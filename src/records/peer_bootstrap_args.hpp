// PeerBootstrapArgs: how the daemon reaches a remote peer over SSH and sets it up there.
// It travels only inside node control requests; ten of its keys are required in JSON.
// The request writers embed the value or the ordered object below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "records/words.hpp"

namespace kestovarn::records {

inline constexpr std::string_view peer_bootstrap_args_name = "PeerBootstrapArgs";
inline constexpr std::size_t peer_bootstrap_args_field_count = 18;

struct PeerBootstrapArgs {
    using Path = std::filesystem::path;

    std::string target;
    std::optional<std::string> alias;
    bool force = false;
    std::vector<std::string> ssh_args;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
    std::vector<Path> identity;
    std::optional<Path> config;
    std::optional<Path> known_hosts;
    bool accept_new = false;
    bool insecure_ignore_host_key = false;
    std::vector<std::string> jump;
    std::optional<std::string> remote_path;
    std::optional<Path> remote_bin;
    RemotePlatform remote_os = RemotePlatform::Auto;
    std::optional<std::string> remote_token;
    SocketAddr remote_tcp;
    SocketAddr remote_control;

    bool operator==(const PeerBootstrapArgs&) const = default;

    // Null gives none; errors from text carry the position.
    static std::optional<PeerBootstrapArgs> from_json_text(common::json::TextReader& reader);
    static std::optional<PeerBootstrapArgs> from_value(const nlohmann::json& value);
    static PeerBootstrapArgs read(common::json::Input& in);
};

// All 18 keys, none as null. Throws "path contains invalid UTF-8 characters".
nlohmann::json peer_bootstrap_args_value(const PeerBootstrapArgs& args);
nlohmann::ordered_json peer_bootstrap_args_text_object(const PeerBootstrapArgs& args);

}  // namespace kestovarn::records
