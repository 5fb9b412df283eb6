// The reports a daemon client prints when its control request fails: the daemon is
// unavailable, the blocker and the command that installs it, and, where the command would
// have started a daemon job, that job in the blocked state. One builder per command; they
// read nothing and cannot fail. An absent optional text becomes null.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestovarn::diagnostics {

// `events`: `job` the job asked about (or null), `events` empty.
nlohmann::json daemon_unavailable_events(const std::optional<std::string>& job);
// `status`: the program's version, the command's target and workspace, health "unavailable".
nlohmann::json daemon_unavailable_status(const std::optional<std::string>& target,
                                         const std::optional<std::string>& workspace);
// `daemon update`: the resolved source and the blocked self-update job.
nlohmann::json daemon_update_unavailable(const std::optional<std::string>& source);
// `up`: the session spec as given and the blocked session job under the session key.
nlohmann::json proxy_session_unavailable(nlohmann::json spec, const std::string& session_key);
// `down`: the route id the request named.
nlohmann::json daemon_report_object(const std::string& route_id);
// `vscode apply-settings`: the command's values and the blocked settings job.
nlohmann::json vscode_settings_unavailable(const std::string& target, const std::string& workspace,
                                           const std::string& proxy_url);

// The blocked job record: state "blocked", phase and blocker "daemon_unavailable", the
// install action as `repair_action`, `next_action` and `last_error` null.
nlohmann::json daemon_unavailable_progress(const std::string& id, const std::string& kind, const std::string& message);

}  // namespace kestovarn::diagnostics
