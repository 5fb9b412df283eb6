// VS Code's settings.json is JSON with comments and trailing commas. `parse_jsonc` reads it;
// the edits change only the members they concern and keep every other byte (comments,
// order, spacing, trailing commas, line breaks, a byte order mark), so nothing the user wrote
// there is lost, and an edit undone gives back the bytes as they were. A text of nothing but
// blanks and comments is no settings, as blank text is. A text that is none of these nor a
// JSONC object is never edited: the edits throw "{what} at line {n},
// column {m}". Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestovarn::session {

// The settings object; an empty object for blank text, text that is no JSONC, or a value
// that is not an object. Duplicate members: the last one counts, as in VS Code.
nlohmann::json parse_jsonc(std::string_view text);

// Throws the reader's error when the text is neither blanks and comments nor a JSONC object.
void check_jsonc_object(std::string_view text);

// The plan values set into the text: each top-level key replaced (its last duplicate) or
// inserted; under "terminal.integrated.env.*" objects only the plan's variables are set.
// Blank text becomes the values as pretty JSON; after comments alone they follow them.
std::string apply_jsonc_settings(std::string_view text, const nlohmann::json& values);

// What the user had of the members `apply_jsonc_settings` sets: "http.proxy" and
// "http.proxySupport" when present, and each terminal environment value that is not an
// object, or, for an object, its proxy variables (an object, possibly empty). A group whose
// proxy URL is one of `session_urls` was written by a session and is not the user's.
nlohmann::json own_jsonc_proxy_settings(std::string_view text, const std::vector<std::string>& session_urls);

// The groups whose proxy URL is `session_url` get back what `recorded` (from
// `own_jsonc_proxy_settings`) holds for them, in place; what it does not hold is removed (a
// terminal environment object the user did not have goes once it is empty). An object left
// empty reads "{}". Other members, and groups of other URLs, are left as they are.
std::string restore_jsonc_proxy_settings(std::string_view text, const std::string& session_url,
                                         const nlohmann::json& recorded);

// Two-space pretty JSON and a final line feed.
std::string pretty_settings(const nlohmann::json& document);

}  // namespace kestovarn::session
