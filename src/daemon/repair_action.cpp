#include "daemon/repair_action.hpp"

#include <nlohmann/json.hpp>

namespace kestovarn::daemon {

nlohmann::json RepairAction::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    put_members(out);
    return out;
}

}  // namespace kestovarn::daemon
