// `remote admin`: reads one remote admin intent, runs it (admin_intents.hpp) and prints
// the report line (`data` or `error`, and the fixed execution keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestovarn::remote {

struct AdminIntentKind {
    std::string_view command;  // the request's "command" value
    std::string_view kind;     // the report's "kind"
};

inline constexpr AdminIntentKind admin_intent_kinds[] = {
    {"checksum", "remote_admin_checksum"}, {"defaults", "remote_admin_defaults"},
    {"status", "remote_admin_status"},     {"doctor", "remote_admin_doctor"},
    {"git_apply", "remote_admin_git_apply"}, {"git_cleanup", "remote_admin_git_cleanup"},
};

struct AdminIntent {
    const AdminIntentKind* kind;
    nlohmann::json document;
};

// One JSON object with a known "command"; whitespace around it is allowed. Throws
// "invalid remote admin intent JSON" over the parser's error.
AdminIntent parse_admin_intent(std::string_view text);

// The report for an intent that succeeded with `data` or failed with `error`.
nlohmann::json admin_report(const AdminIntentKind& kind, const nlohmann::json* data, const std::string* error);

// Reads the intent (from `json`, else all of stdin), runs it, prints one compact line.
// Throws the execution error after the line was printed.
void run_remote_admin(std::optional<std::string> json);

}  // namespace kestovarn::remote
