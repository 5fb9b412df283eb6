// The repair offered to a user for a blocker, attached to failed jobs, error payloads and
// lifecycle dependencies, and its JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestovarn::common {

struct RepairAction {
    std::string id;
    std::string label;
    std::string kind;
    std::optional<std::string> command;
    bool interactive = false;
    bool requires_elevation = false;
    std::optional<std::uint64_t> retry_after_ms;  // milliseconds
    std::optional<std::string> message;

    bool operator==(const RepairAction&) const = default;
};

// id, label, kind, command (when set), interactive, requires_elevation, retry_after_ms and
// message (when set).
nlohmann::json repair_action_to_json(const RepairAction& action);

// "repair_action": the action's object, or null without one.
void value_map_put_repair_action(nlohmann::json& obj, const std::optional<RepairAction>& action);

}  // namespace kestovarn::common
