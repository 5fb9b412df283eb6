#include "daemon/store_text.hpp"

namespace kestovarn::daemon {

namespace json = common::json;

void serialize_repair_action_field(StoreObject& obj, const std::optional<RepairAction>& action) {
    if (!action) {
        obj[std::string(repair_action_key)] = nullptr;
        return;
    }
    StoreObject a = StoreObject::object();
    action->put_members(a);
    obj[std::string(repair_action_key)] = std::move(a);
}

std::string store_text(const StoreObject& document) { return document.dump(2); }

bool encodable(const nlohmann::json& value) {
    try {
        (void)value.dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::optional<std::string> read_opt_string(json::Input& in) { return json::read_optional(in, json::read_string); }

std::optional<nlohmann::json> read_opt_value(json::Input& in) {
    if (in.take_null()) return std::nullopt;
    return in.any();
}

std::optional<std::uint64_t> read_opt_u64(json::Input& in) { return json::read_optional(in, json::read_u64); }

}  // namespace kestovarn::daemon
