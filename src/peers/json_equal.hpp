// JSON equality for comparing what a peer reports with what this node recorded. Unlike
// nlohmann's `==`, numbers compare only within one kind: non-negative integers (stored
// signed or unsigned), negative integers and floats, so 3 and 3.0 differ while a built 3
// equals a parsed 3. Texts byte for byte, arrays in order, objects as maps in which an
// absent member counts as null.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kestovarn::peers {

bool peer_json_equal(const nlohmann::json& a, const nlohmann::json& b);

// The member `key` of `object`, compared with the rule above; an absent member (or a
// value that is not an object) counts as null.
bool peer_member_equal(const nlohmann::json& a, const nlohmann::json& b, std::string_view key);

}  // namespace kestovarn::peers
