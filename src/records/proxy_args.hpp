// ProxyArgs: the complete description of one forward proxy route, as the `proxy` command
// line, route planning and the daemon's stored routes hold it, with its JSON writers (a
// value with sorted keys; an object in declaration order for the text writers) and its
// three readers (JSON text, a parsed value, the buffered form of a stored route entry).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_decode.hpp"
#include "config/resolve.hpp"
#include "records/words.hpp"

namespace kestovarn::records {

inline constexpr std::string_view proxy_args_name = "ProxyArgs";
inline constexpr std::size_t proxy_args_field_count = 54;

// The settings fields (shared with settings resolution) plus what only the record holds:
// the refused external SSH command, and the planning results of route planning.
struct ProxyArgs : config::TargetSettings {
    std::optional<std::string> ssh_command;
    std::optional<std::string> pool_policy;
    std::optional<std::string> preflight_recommended_fallback;
    std::optional<std::string> preflight_selected_reason;
    std::optional<std::string> preflight_repair_hint;
    std::vector<nlohmann::json> preflight_candidate_failures;  // opaque probe results

    bool operator==(const ProxyArgs&) const = default;

    // The record at the reader's value (null refused); errors carry the position.
    static ProxyArgs from_json_text(common::json::TextReader& reader);
    // Null gives none.
    static std::optional<ProxyArgs> from_value(const nlohmann::json& value);
    // Null refused: a forward route specification always carries one.
    static ProxyArgs from_buffered(const common::json::Buffered& value);
    // The record from any input (null refused).
    static ProxyArgs read(common::json::Input& in);
};

// The value form (keys sorted). Throws "path contains invalid UTF-8 characters".
nlohmann::json serialize_proxy_args(const ProxyArgs& args);
// The same members in declaration order, for the text writers.
nlohmann::ordered_json proxy_args_text_object(const ProxyArgs& args);

}  // namespace kestovarn::records
