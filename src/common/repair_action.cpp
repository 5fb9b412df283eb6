#include "common/repair_action.hpp"

#include <nlohmann/json.hpp>

namespace kestovarn::common {

nlohmann::json RepairAction::to_json() const {
    nlohmann::json out = {
        {"id", id},
        {"label", label},
        {"kind", kind},
        {"interactive", interactive},
        {"requires_elevation", requires_elevation},
    };
    if (command) out["command"] = *command;
    if (retry_after_ms) out["retry_after_ms"] = *retry_after_ms;
    if (message) out["message"] = *message;
    return out;
}

}  // namespace kestovarn::common
