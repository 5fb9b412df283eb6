#include "common/repair_action.hpp"

namespace kestovarn::common {

nlohmann::json repair_action_to_json(const RepairAction& action) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = action.id;
    j["label"] = action.label;
    j["kind"] = action.kind;
    if (action.command) j["command"] = *action.command;
    j["interactive"] = action.interactive;
    j["requires_elevation"] = action.requires_elevation;
    if (action.retry_after_ms) j["retry_after_ms"] = *action.retry_after_ms;
    if (action.message) j["message"] = *action.message;
    return j;
}

void value_map_put_repair_action(nlohmann::json& obj, const std::optional<RepairAction>& action) {
    obj["repair_action"] = action ? repair_action_to_json(*action) : nlohmann::json(nullptr);
}

}  // namespace kestovarn::common
