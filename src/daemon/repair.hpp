// The repair-action catalogue: a failure class (the snake_case code a failing operation
// reports as its blocker or error code) mapped to one suggested repair. Job, session and
// peer records keep the action; replies and reports carry it as JSON. The table is fixed
// at build time; a class it does not hold has no action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "daemon/repair_action.hpp"

namespace kestovarn::daemon {

inline constexpr std::string_view repair_action_name = "RepairAction";
inline constexpr std::string_view repair_action_key = "repair_action";

// The catalogue's action for `failure_class` (compared byte for byte), a fresh copy, or none.
std::optional<RepairAction> repair_actions_for_failure(std::string_view failure_class);

// Sets `object["repair_action"]` to the class's action when the catalogue has one;
// otherwise leaves the object as it was.
void repair_hint(nlohmann::json& object, std::string_view failure_class);

// The class's action as JSON, or null.
nlohmann::json attach_repair_actions(std::string_view failure_class);

// The stored form: null gives none; an object (absent or null optional members allowed)
// or an array of the eight values gives the action.
std::optional<RepairAction> deserialize_repair_action(common::json::Input& in);

}  // namespace kestovarn::daemon
