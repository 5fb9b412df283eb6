// PeerBootstrapArgs: how the daemon reaches a remote peer over SSH and sets it up there.
// It travels only inside node control requests; ten of its keys are required in JSON.
// The request writers embed the value or the ordered object below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "config/resolve.hpp"
#include "records/words.hpp"

namespace kestovarn::records {

inline constexpr std::string_view peer_bootstrap_args_name = "PeerBootstrapArgs";
inline constexpr std::size_t peer_bootstrap_args_field_count = 18;

// The remote target of settings resolution plus the two switches of a peer command.
struct PeerBootstrapArgs : config::RemoteTargetArgs {
    std::optional<std::string> alias;
    bool force = false;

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
