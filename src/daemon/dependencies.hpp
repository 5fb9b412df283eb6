// The local dependency probes: ten entries, always in the same order, saying what this
// machine offers (control answer, private control endpoint, service manager, data
// directory, SSH agent) and where the other capabilities are examined.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/document.hpp"

namespace kestovarn::daemon {

// How long `systemctl --version` may run before it and what it started are killed; a
// program that started counts as there either way.
constexpr auto service_manager_probe_limit = std::chrono::seconds(3);

// One entry; `repair_action` is added when a blocker has one in the catalogue.
nlohmann::json dependency_entry(std::string name, std::string classification, std::string state,
                                std::optional<std::string> message, std::optional<std::string> blocker);

// Blocks: runs `systemctl --version`, at most service_manager_probe_limit. Never fails.
nlohmann::json probe_local_dependencies(const config::ConfigFile& config, const std::optional<nlohmann::json>& status);

}  // namespace kestovarn::daemon
