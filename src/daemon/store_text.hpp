// How the store files are written: each document is an object built in declaration order
// with the entry writers below, then printed pretty (two spaces per level, one member or
// element per line, ": " after each key, {} and [] when empty, no line feed at the end).
// A writer handed an absent value writes null; where a file leaves a key out, the store
// writer tests the value and does not call the entry writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_encode.hpp"
#include "daemon/repair.hpp"

namespace kestovarn::daemon {

// An object of a store file under construction; members keep their insertion order.
using StoreObject = nlohmann::ordered_json;

inline void serialize_json_u32_field(StoreObject& obj, std::string_view key, std::uint32_t value) {
    common::json::value_map_put_u32(obj, key, value);
}
inline void serialize_json_u64_field(StoreObject& obj, std::string_view key, std::uint64_t value) {
    common::json::value_map_put_u64(obj, key, value);
}
inline void serialize_json_opt_string_field(StoreObject& obj, std::string_view key,
                                            const std::optional<std::string>& value) {
    common::json::value_map_put_opt_string(obj, key, value);
}
// A JSON value; its objects print with their keys in ascending byte order.
inline void serialize_json_value_field(StoreObject& obj, std::string_view key,
                                       const std::optional<nlohmann::json>& value) {
    common::json::value_map_put_opt_value(obj, key, value);
}
inline void serialize_json_string_list_field(StoreObject& obj, std::string_view key,
                                             const std::vector<std::string>& items) {
    common::json::value_map_put_string_list(obj, key, items);
}
// Always the key "retry_after_ms".
inline void serialize_json_opt_u64_field(StoreObject& obj, const std::optional<std::uint64_t>& value) {
    common::json::value_map_put_opt_u64(obj, "retry_after_ms", value);
}
// Always the key "repair_action": `id`, `label`, `kind`, `command` (when present),
// `interactive`, `requires_elevation`, `retry_after_ms` and `message` (when present).
void serialize_repair_action_field(StoreObject& obj, const std::optional<RepairAction>& action);

// Text members a store record writes only when present.
inline void put_present(StoreObject& obj, std::string_view key, const std::optional<std::string>& value) {
    if (value) serialize_json_opt_string_field(obj, key, value);
}

// The pretty text of a document. Throws when a text is not valid UTF-8; the store writer
// wraps that in its "failed to encode" message.
std::string store_text(const StoreObject& document);

// Whether `value` can be written as JSON text (every string valid UTF-8).
bool encodable(const nlohmann::json& value);

// Readers shared by the store records.
std::optional<std::string> read_opt_string(common::json::Input& in);
// A JSON-valued field: null gives none, anything else is kept whole.
std::optional<nlohmann::json> read_opt_value(common::json::Input& in);
std::optional<std::uint64_t> read_opt_u64(common::json::Input& in);

}  // namespace kestovarn::daemon
