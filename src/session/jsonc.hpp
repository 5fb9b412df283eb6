// VS Code's settings.json is JSON with comments and trailing commas. `parse_jsonc` reads it;
// the two edits change only the members they concern and keep every other byte (comments,
// order, spacing), so nothing the user wrote there is lost. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestovarn::session {

// The settings object; an empty object for blank text, text that is no JSONC, or a value
// that is not an object.
nlohmann::json parse_jsonc(std::string_view text);

// The plan values set into the text: each top-level key replaced (its last duplicate) or
// inserted; under "terminal.integrated.env.*" objects only the plan's variables are set.
// Blank text or text that is no JSONC object becomes the values as pretty JSON.
std::string apply_jsonc_settings(std::string_view text, const nlohmann::json& values);

// The proxy settings removed: "http.proxy" and "http.proxySupport", and in the three
// terminal environment objects the eight proxy variables (an object left empty, or a
// value that is not an object, goes whole). None when the text is no JSONC object.
std::optional<std::string> remove_jsonc_proxy_settings(std::string_view text);

// Two-space pretty JSON and a final line feed.
std::string pretty_settings(const nlohmann::json& document);

}  // namespace kestovarn::session
