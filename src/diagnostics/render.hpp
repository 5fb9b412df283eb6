// The JSON output of every daemon client command and the few failures a user can act on,
// turned into guidance: a control connection refused for lack of access, a daemon that
// rejects the control token, and the repair actions a report's blockers call for. Nothing
// here prints except print_json_value.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestovarn::diagnostics {

// The value and a line feed on standard output: one line without white space when
// `compact`, else two-space indentation. Throws the serializer's error (invalid UTF-8).
void print_json_value(bool compact, const nlohmann::json& value);
// The text print_json_value writes, line feed included.
std::string json_output_text(bool compact, const nlohmann::json& value);

// The daemon's reply rewritten when it refuses the control token ("unauthorized" with a
// missing or invalid token); none for anything else, text that is not JSON included.
std::optional<nlohmann::json> describe_node_token_error(std::string_view reply);

// True when the error or one of its causes is a permission-denied system error, or its
// outermost message says "Access is denied".
bool is_access_denied(const std::exception_ptr& error);

// Records the control-connection error in `report` (`error`: the outermost message); a
// refused access also gets the daemon_pipe_access_denied guidance, in a `job` object too.
void describe_control_error(nlohmann::json& report, const std::exception_ptr& error);

// Attaches the repair action of the report's `blocker`, and of its job's `blocker` (or
// else its job's `phase`).
void describe_job_status(nlohmann::json& report);

// None without a source; the canonical absolute path otherwise. Throws "failed to resolve
// update source {path as given}" around the OS error.
std::optional<std::string> resolve_update_source(const std::optional<std::filesystem::path>& source);

}  // namespace kestovarn::diagnostics
