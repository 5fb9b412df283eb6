// The local dependency probes: ten entries, always in the same order, saying what this
// machine offers (control answer, private control endpoint, service manager, data
// directory, SSH agent) and where the other capabilities are examined.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::daemon {

// One entry; `repair_action` is added when a blocker has one in the catalogue.
nlohmann::json dependency_entry(std::string name, std::string classification, std::string state,
                                std::optional<std::string> message, std::optional<std::string> blocker);

// Blocks: runs `systemctl --version`. Never fails.
nlohmann::json probe_local_dependencies(const config::ConfigFile& config, const std::optional<nlohmann::json>& status);

}  // namespace kestovarn::daemon
