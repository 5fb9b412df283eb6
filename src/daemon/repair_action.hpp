// A repair hint attached to failed jobs and error payloads: what to do next, for people
// (label, message) and for programs (id, kind, command, retry delay). The catalogue that
// maps failure classes to actions is daemon/repair.*; this is the record and its JSON
// form, which job and session stores write and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestovarn::daemon {

struct RepairAction {
    std::string id;
    std::string label;
    std::string kind;
    std::optional<std::string> command;  // may hold a placeholder such as "<identity-file>"
    bool interactive = false;
    bool requires_elevation = false;
    std::optional<std::uint64_t> retry_after_ms;  // ms
    std::optional<std::string> message;

    bool operator==(const RepairAction&) const = default;

    // Keys sorted; an absent optional member has no key at all (not null).
    nlohmann::json to_json() const;

    // The members into `out` in declaration order (the order an ordered JSON object, as
    // the store files use, keeps); absent optional members get no key.
    template <class J>
    void put_members(J& out) const {
        out["id"] = id;
        out["label"] = label;
        out["kind"] = kind;
        if (command) out["command"] = *command;
        out["interactive"] = interactive;
        out["requires_elevation"] = requires_elevation;
        if (retry_after_ms) out["retry_after_ms"] = *retry_after_ms;
        if (message) out["message"] = *message;
    }
};

// `obj["repair_action"]` as the action's JSON form, or null.
template <class J>
void value_map_put_repair_action(J& obj, const std::optional<RepairAction>& action) {
    if (action) obj["repair_action"] = J(action->to_json());
    else obj["repair_action"] = nullptr;
}

}  // namespace kestovarn::daemon
