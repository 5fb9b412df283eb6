// The peer check a route plan carries: the saved version check of a recorded peer
// (judged from its record in config.toml, without contacting it), or the fixed record of
// a target that is not a recorded peer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::route {

nlohmann::json check_saved_peer_version(const std::string& alias, const config::PeerRecord& record);
nlohmann::json unrecorded_peer_check(const std::string& alias);
// The saved check when `alias` names a recorded peer (exact match), else the unrecorded one.
nlohmann::json route_peer_compatibility(const std::string& alias, const config::ConfigFile& config);

}  // namespace kestovarn::route
